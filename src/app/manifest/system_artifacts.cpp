/*
 * Checks a manifest against a system declaration and returns the engines with their component
 * files, digests and, on request, bytes. The manifest's schema, system name and graph hash are
 * settled first, then its engines one by one with their components, so the costly file reads come
 * after the identity checks that concern them. One reader and one set of seen engine ids pass
 * through the whole walk, while the set of roles starts anew for an engine. The first mismatch
 * throws, and no partial result is returned.
 */
#include "app/manifest/system_artifacts.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "app/manifest/artifact_manifest_format.hpp"
#include "app/text/printable_text.hpp"
#include "orchestration/canonical_ir.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "platform/file_bytes.hpp"
#include "platform/file_io.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
namespace Manifest = ArtifactManifest;
using nlohmann::json;

const std::set<std::string>& topLevelKeys() {
    static const std::set<std::string> keys{
        std::string(Manifest::kSchemaKey), std::string(Manifest::kSystemKey),
        std::string(Manifest::kGraphHashKey), std::string(Manifest::kEnginesKey)};
    return keys;
}

const std::set<std::string>& engineKeys() {
    static const std::set<std::string> keys{std::string(Manifest::kIdKey),
                                            std::string(Manifest::kConfigHashKey),
                                            std::string(Manifest::kComponentsKey)};
    return keys;
}

const std::set<std::string>& componentKeys() {
    static const std::set<std::string> keys{std::string(Manifest::kRoleKey), std::string(Manifest::kPathKey),
                                            std::string(Manifest::kSha256Key)};
    return keys;
}

// Only the first JSON value of the file is read; text after it is not examined.
json readManifest(const fs::path& manifestPath) {
    std::string text;
    // File trouble is a runtime_error, while bad content is an invalid_argument, here and in the
    // checks that follow.
    switch (Platform::readRegularFile(manifestPath, text)) {
        case Platform::FileReadStatus::Read:
            break;
        case Platform::FileReadStatus::CannotOpen:
            throw std::runtime_error("cannot open system artifact manifest");
        case Platform::FileReadStatus::CannotRead:
            throw std::runtime_error("cannot read system artifact manifest");
    }
    std::istringstream stream(std::move(text));
    json value;
    try {
        stream >> value;
    } catch (const json::exception&) {
        throw std::invalid_argument("system artifact manifest is invalid JSON");
    }
    return value;
}

// The pointer leads into the given object, so it is usable only while the parsed document lives;
// null means the key is absent.
const json* findMember(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void requireGraphHash(const json& top, std::uint64_t expected) {
    const json* declared = findMember(top, Manifest::kGraphHashKey);
    // The parser marks only whole numbers without a sign that fit 64 bits as unsigned: 5 passes,
    // while -5, 5.0, "5" and 18446744073709551616 do not.
    if (declared == nullptr || !declared->is_number_unsigned()) {
        throw std::invalid_argument("artifact manifest graph hash is missing or invalid");
    }
    const auto value = declared->get<std::uint64_t>();
    if (value != expected) {
        throw std::invalid_argument("artifact manifest graph hash mismatch: declared " +
                                    std::to_string(value) + ", expected " + std::to_string(expected));
    }
}

const json& requireEngineList(const json& top, std::size_t declaredEngines) {
    const json* engines = findMember(top, Manifest::kEnginesKey);
    // The count alone does not prove the binding. With three declared engines, entries a, b, a
    // pass here and fail at the second a; together with the refusal of repeated and unknown ids,
    // an equal count leaves no engine unbound.
    if (engines == nullptr || !engines->is_array() || engines->size() != declaredEngines) {
        throw std::invalid_argument("artifact manifest must bind every engine exactly once");
    }
    return *engines;
}

const EngineSpec* findEngineSpec(const SystemSpec& spec, const std::string& id) {
    const auto it = std::find_if(spec.engines.begin(), spec.engines.end(),
                                 [&](const EngineSpec& engine) { return engine.id == id; });
    return it == spec.engines.end() ? nullptr : &*it;
}

// Element by element, so that "/data/run" does not count as lying inside "/data/ru". Empty
// elements (a trailing separator) carry no name and are skipped.
bool liesInside(const fs::path& root, const fs::path& candidate) {
    // Names are compared as text, so links and ".." must already be resolved in both paths.
    auto inner = candidate.begin();
    for (const fs::path& element : root) {
        if (element.empty()) {
            continue;
        }
        // "/data" against "/data/run" runs out of elements first, so it lies outside.
        if (inner == candidate.end() || inner->native() != element.native()) {
            return false;
        }
        ++inner;
    }
    // The root itself also counts as inside; the caller's test for a regular file turns it away.
    return true;
}

bool isLowercaseSha256(std::string_view digest) {
    return digest.size() == Manifest::kSha256Length &&
           digest.find_first_not_of(Manifest::kSha256Digits) == std::string_view::npos;
}

// The weakly canonical file a component names, once it is known to be a regular file inside the
// manifest's directory.
fs::path resolveComponentPath(const fs::path& root, const std::string& pathText) {
    const fs::path relative(pathText);
    // Joining an absolute path would drop the root altogether, and an empty one would name the
    // root directory.
    if (relative.empty() || relative.is_absolute()) {
        throw std::invalid_argument("engine artifact path must be relative to manifest");
    }
    // Resolves ".." and links before the comparison. With no links involved and the root
    // "/data/run", "sub/../a.bin" becomes "/data/run/a.bin" and stays inside, while "../a.bin"
    // becomes "/data/a.bin" and is refused.
    fs::path candidate = fs::weakly_canonical(root / relative);
    // status() follows links and throws for every failure other than a missing file.
    if (!liesInside(root, candidate) || !fs::is_regular_file(fs::status(candidate))) {
        throw std::invalid_argument("engine artifact escapes manifest root or is missing");
    }
    return candidate;
}

void requireRead(Platform::FileReadStatus status) {
    switch (status) {
        case Platform::FileReadStatus::Read:
            return;
        case Platform::FileReadStatus::CannotOpen:
            throw std::runtime_error("cannot open verified engine artifact");
        case Platform::FileReadStatus::CannotRead:
            throw std::runtime_error("cannot read verified engine artifact");
    }
}

// Reads component files for their digests. Kept bytes are read once into memory that nothing else
// touches first, and the digest is taken of those very bytes; otherwise the file streams through one
// buffer, so memory use does not grow with the components' sizes.
class ComponentReader {
public:
    explicit ComponentReader(ComponentBytes mode) : mode_(mode) {
        if (mode_ == ComponentBytes::Discard) {
            buffer_.resize(kStreamBufferSize);
        }
    }

    // The digest of the file's bytes; `kept` receives the bytes when they are kept.
    std::string read(const fs::path& file, Platform::FileBytes& kept) {
        if (mode_ == ComponentBytes::Keep) {
            requireRead(Platform::readRegularFile(file, kept));
            return sha256(kept);
        }
        // A fresh hasher for this file, since digests must not run together although the buffer is
        // reused; `kept` is left untouched on this path.
        Sha256Hasher hasher;
        requireRead(Platform::streamRegularFile(
            file, buffer_, [&hasher](std::span<const std::uint8_t> piece) { hasher.update(piece); }));
        return hasher.finish();
    }

private:
    // Large enough that the reads cost little beside the hashing, small enough to stay in cache.
    static constexpr std::size_t kStreamBufferSize = std::size_t{1} << 20;

    ComponentBytes mode_;
    Platform::FileBytes buffer_;
};

VerifiedArtifact verifyComponent(const json& component, const fs::path& root, std::set<std::string>& roles,
                                 ComponentReader& reader) {
    requireExactManifestFields(component, componentKeys());
    std::string role = manifestStringField(component, Manifest::kRoleKey);
    const std::string pathText = manifestStringField(component, Manifest::kPathKey);
    const std::string declaredDigest = manifestStringField(component, Manifest::kSha256Key);

    // Two engines may both have a role "weights", but one engine may not have it twice.
    if (role.empty() || !roles.insert(role).second) {
        throw std::invalid_argument("duplicate or empty engine artifact component role");
    }
    fs::path file = resolveComponentPath(root, pathText);
    // Checked before the read, so a malformed digest costs no hashing and gets its own message.
    if (!isLowercaseSha256(declaredDigest)) {
        throw std::invalid_argument("engine artifact sha256 must be lowercase hexadecimal");
    }
    // Stays empty in Discard mode, and the result then carries no bytes.
    Platform::FileBytes bytes;
    std::string digest = reader.read(file, bytes);
    if (digest != declaredDigest) {
        throw std::invalid_argument("engine artifact sha256 mismatch");
    }
    return VerifiedArtifact{std::move(role), std::move(file), std::move(digest), std::move(bytes)};
}

VerifiedEngineArtifacts verifyEngine(const json& entry, const SystemSpec& spec, const fs::path& root,
                                     std::set<std::string>& seenIds, ComponentReader& reader) {
    requireExactManifestFields(entry, engineKeys());
    std::string id = manifestStringField(entry, Manifest::kIdKey);
    std::string configHash = manifestStringField(entry, Manifest::kConfigHashKey);

    if (!seenIds.insert(id).second) {
        throw std::invalid_argument("duplicate engine artifact binding");
    }
    const EngineSpec* declared = findEngineSpec(spec, id);
    // An unknown engine and a different config hash give the same message; the null test must come
    // first, as it guards the dereference.
    if (declared == nullptr || declared->configHash != configHash) {
        throw std::invalid_argument("engine artifact config identity mismatch");
    }
    const json* components = findMember(entry, Manifest::kComponentsKey);
    if (components == nullptr || !components->is_array() || components->empty()) {
        throw std::invalid_argument("engine artifact binding requires at least one component");
    }

    // The moves give up id and configHash, so the checks that read them must stay above.
    VerifiedEngineArtifacts verified{std::move(id), std::move(configHash), {}};
    verified.artifacts.reserve(components->size());
    std::set<std::string> roles;
    for (const json& component : *components) {
        verified.artifacts.push_back(verifyComponent(component, root, roles, reader));
    }
    return verified;
}

}  // namespace

// Refuses unknown fields but does not demand the allowed ones; a missing field is found by the
// code that reads it. With "size", "role" and "extra" in a component, "extra" is the one reported,
// being the first unknown key in byte order.
void requireExactManifestFields(const json& value, const std::set<std::string>& allowed) {
    if (!value.is_object()) {
        throw std::invalid_argument("artifact manifest object expected");
    }
    // The object keeps its members in ascending byte order of their keys.
    for (const auto& member : value.items()) {
        if (!allowed.contains(member.key())) {
            throw std::invalid_argument("unknown artifact manifest field '" + printableText(member.key()) +
                                        "'");
        }
    }
}

std::string manifestStringField(const json& object, std::string_view key) {
    const json* value = findMember(object, key);
    // An absent key and a value of another type give the same message; an empty string passes, and
    // a caller that forbids it tests for it.
    if (value == nullptr || !value->is_string()) {
        throw std::invalid_argument("artifact manifest field '" + std::string(key) + "' must be a string");
    }
    return value->get<std::string>();
}

VerifiedSystemArtifacts verifySystemArtifacts(const fs::path& manifestPath, const SystemSpec& spec,
                                              ComponentBytes componentBytes) {
    // Must outlive the loop below, since `engines` and its entries are references into it.
    const json top = readManifest(manifestPath);
    requireExactManifestFields(top, topLevelKeys());
    if (manifestStringField(top, Manifest::kSchemaKey) != Manifest::kSchema) {
        throw std::invalid_argument("unsupported system artifact manifest schema");
    }
    if (manifestStringField(top, Manifest::kSystemKey) != spec.name) {
        throw std::invalid_argument("artifact manifest system identity mismatch");
    }
    requireGraphHash(top, graphHash(spec));
    const json& engines = requireEngineList(top, spec.engines.size());

    VerifiedSystemArtifacts verified;
    // Made absolute first, because the parent path of a bare "artifacts.json" would otherwise be
    // empty instead of the working directory.
    verified.manifestPath = fs::absolute(manifestPath);
    // Canonical like the component paths it is compared with; a link in the manifest's directory
    // path would otherwise make files inside it look outside.
    const fs::path root = fs::weakly_canonical(verified.manifestPath.parent_path());
    verified.engines.reserve(engines.size());
    std::set<std::string> seenIds;
    // Shared by the engines so that Discard mode allocates its buffer once.
    ComponentReader reader(componentBytes);
    for (const json& entry : engines) {
        verified.engines.push_back(verifyEngine(entry, spec, root, seenIds, reader));
    }
    return verified;
}

}  // namespace Trelvik::Core::Orchestration
