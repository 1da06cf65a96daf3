/*
 * Walks the declarations of a topology and compares each with the schema table, stopping at the
 * first fault with an exception. One context travels through the whole walk and remembers the
 * declarations seen, while repeated field names are tracked separately for each field list. Bodies
 * are checked by the same function as the outer lists, one recursion per level.
 */
#include "jorv_artifact/declaration_check.hpp"

#include <stdexcept>

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;

// A body schema that allows no name at all demands nothing, and an open one accepts no body as well.
bool demandsBody(const FieldSchema& body) {
    return !body.openFields && !body.fields.empty();
}

std::invalid_argument fieldFault(std::string_view lead, const RuntimeConfigField& field, std::string_view tail,
                                 std::string_view path) {
    return std::invalid_argument(std::string(lead) + " '" + field.name + "' " + std::string(tail) + " " +
                                 std::string(path));
}

}  // namespace

void validateDeclarations(const Quelna::RuntimeTopology& topology) {
    // Both loops share this context, so a pair that occurs once in each list is still a duplicate.
    DeclarationCheckContext context{declarationSchema(), singletonDeclarationKinds(), {}, {}};
    for (const RuntimeConfigBlock& declaration : topology.neuronConfigs) {
        validateDeclaration(context, declaration);
    }
    for (const RuntimeConfigBlock& declaration : topology.runtimeConstructs) {
        validateDeclaration(context, declaration);
    }
}

void validateDeclaration(DeclarationCheckContext& context, const RuntimeConfigBlock& declaration) {
    const auto kind = context.schema.find(declaration.kind);
    if (kind == context.schema.end()) {
        throw std::invalid_argument("unsupported JORV declaration '" + declaration.kind + "'");
    }
    // Names are compared within their kind only: a synapse and a route may both be called `fast`.
    // Two unnamed declarations of one kind collide as well.
    if (!context.seenDeclarations.emplace(declaration.kind, declaration.name).second) {
        throw std::invalid_argument("duplicate JORV declaration '" + declaration.kind + " " + declaration.name +
                                    "'");
    }
    // The lookup comes first so that only singleton kinds enter the set. What is caught here is a
    // second declaration under another name, since an equal name has already failed above.
    if (context.singletonKinds.contains(declaration.kind) &&
        !context.seenSingletons.insert(declaration.kind).second) {
        throw std::invalid_argument("JORV declaration '" + declaration.kind + "' may appear only once");
    }
    const std::string path =
        declaration.name.empty() ? declaration.kind : declaration.kind + " " + declaration.name;
    checkDeclarationFields(declaration.fields, kind->second, path);
}

void checkDeclarationFields(const std::vector<RuntimeConfigField>& fields, const FieldSchema& schema,
                            std::string_view path) {
    // The views point into the names held by `fields`, which outlives this call. As each list has
    // its own set, a name may occur again in another body.
    std::set<std::string_view> seen;
    for (const RuntimeConfigField& field : fields) {
        // An open list skips only this test; its repeated names are still refused below.
        if (!schema.openFields && !schema.fields.contains(field.name)) {
            throw fieldFault("unknown JORV field", field, "in", path);
        }
        if (!schema.repeatable.contains(field.name) && !seen.insert(field.name).second) {
            throw fieldFault("duplicate JORV field", field, "in", path);
        }
        const auto body = schema.bodies.find(field.name);
        const FieldSchema* bodySchema = body == schema.bodies.end() ? nullptr : body->second.get();
        // No children is how a missing body shows. That is accepted unless the schema is closed
        // and names at least one field, and it leaves nothing to descend into.
        if (field.children.empty()) {
            if (bodySchema && demandsBody(*bodySchema)) {
                throw fieldFault("JORV field", field, "needs a body in", path);
            }
            continue;
        }
        // The test applies in open lists too, so a name that no schema entry covers can be present
        // there but cannot carry a body.
        if (!bodySchema) {
            throw fieldFault("JORV field", field, "has an unexpected body in", path);
        }
        // The joined path is a temporary that lives until the call returns, long enough for the
        // view the callee takes of it.
        checkDeclarationFields(field.children, *bodySchema, std::string(path) + "." + field.name);
    }
}

}  // namespace Trelvik::Core::Orchestration
