#pragma once
// The fixed table of the 21 JORV declaration kinds: for each kind, and for each field of it that takes
// a braced body, which field names are allowed, which may repeat and which carry a body of their own.
// What a field means and how its value is read belongs to the lowering that reads it.
//
// The table is built once, on first use (thread-safe), and lives until the process ends; callers hold
// references into it freely.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace Trelvik::Core::Orchestration {

struct FieldSchema {
    std::set<std::string, std::less<>> fields;
    std::set<std::string, std::less<>> repeatable;  // all others may occur once per list
    std::map<std::string, std::unique_ptr<const FieldSchema>, std::less<>> bodies;
    bool openFields = false;  // any field name is allowed; `fields` is not consulted
};

using DeclarationSchema = std::map<std::string, FieldSchema, std::less<>>;

const DeclarationSchema& declarationSchema();

// The kinds of which one topology holds at most one declaration.
const std::set<std::string, std::less<>>& singletonDeclarationKinds();

}  // namespace Trelvik::Core::Orchestration
