/*
 * Checks verifySystemArtifacts against real files on disk. A fixture holds a declared spec, a JSON
 * manifest that matches it and the component files the manifest names; the tests alter these where
 * needed, then look at the returned artifacts or at the failure text. An edit to the JSON counts
 * only once it is written to system/manifest.json, through verify() or by hand. Successful runs
 * cover order, paths, bytes and lookups, while a table of broken inputs pins down which check
 * speaks first.
 */
#include "app/manifest/system_artifacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::ScratchDirectory;

// Hashes exactly the viewed bytes, zeros included, because the view carries its own length.
std::string digestOf(std::string_view text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return sha256(bytes);
}

// "Kind: message" of the exception a call raises, so a case checks the kind and the text at once.
std::string failureOf(const std::function<void()>& call) {
    // The two kinds sit on separate branches of std::exception, so the order of the handlers does
    // not matter. Any other type passes through and fails the calling test.
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    }
    return "no failure";
}

// Two declared engines and a manifest in <scratch>/system that binds them, listing them in the
// opposite order of the declaration. <scratch>/outside.json lies beside the manifest root.
class ManifestFixture : public ::testing::Test {
protected:
    static constexpr std::string_view kAlphaConfig = "{\"mode\":\"source\"}\r\n";
    // The length is given because a view built from the bare literal would stop at its leading
    // zero byte and be empty. Byte 0xff is not valid UTF-8, so the content cannot pass as text.
    static constexpr std::string_view kAlphaWeights{"\x00\x01\x02\xff", 4};
    static constexpr std::string_view kShared = "{\"shared\":true}\n";

    ManifestFixture() {
        spec.name = "demo";
        for (const auto& [id, configHash] :
             {std::pair{"alpha", "cfg-alpha"}, std::pair{"beta", "cfg-beta"}}) {
            EngineSpec engine;
            engine.id = id;
            engine.configHash = configHash;
            spec.engines.push_back(engine);
        }

        scratch.write("system/alpha/config.json", kAlphaConfig);
        scratch.write("system/alpha/weights.bin", kAlphaWeights);
        scratch.write("system/shared.json", kShared);
        // sub has to exist, because the operating system resolves sub/../shared.json through it.
        // It stays empty and also serves as the directory case and as the parent of a missing
        // file.
        fs::create_directory(scratch / "system" / "sub");
        scratch.write("outside.json", kShared);

        // graphHash runs here, after both engines are in the spec; a later change to the spec
        // would leave the stored hash stale. Beta comes first, so engines[0] is beta and
        // engines[1] is alpha in the manifest, the reverse of spec.engines.
        manifest = {
            {"schema", "quelna-system-artifacts-v2"},
            {"system", "demo"},
            {"system_graph_hash", graphHash(spec)},
            {"engines",
             {{{"id", "beta"},
               {"config_hash", "cfg-beta"},
               {"components", {component("configuration", "sub/../shared.json", kShared)}}},
              {{"id", "alpha"},
               {"config_hash", "cfg-alpha"},
               {"components",
                {component("configuration", "alpha/config.json", kAlphaConfig),
                 component("weights", "alpha/weights.bin", kAlphaWeights)}}}}},
        };
    }

    // The digest comes from the content argument, not from the file at path, so a test can make
    // the two disagree by rewriting just one of them.
    static json component(const std::string& role, const std::string& path, std::string_view content) {
        return {{"role", role}, {"path", path}, {"sha256", digestOf(content)}};
    }

    fs::path manifestPath() const { return scratch / "system" / "manifest.json"; }

    // Writes the manifest as it stands now, so changes a test made to it beforehand count. The
    // suffix goes after the JSON text as it is, which allows content that a json value could not
    // hold.
    VerifiedSystemArtifacts verify(const std::string& suffix = "") {
        scratch.write("system/manifest.json", manifest.dump() + suffix);
        return verifySystemArtifacts(manifestPath(), spec);
    }

    ScratchDirectory scratch;
    SystemSpec spec;
    json manifest;
};

TEST_F(ManifestFixture, ReturnsEveryComponentInManifestOrderWithCanonicalPathsAndBytes) {
    // The suffix ends in an open brace, so a parser that insisted on the end of the input after
    // the first value would reject this manifest. Reading must stop after the top-level object.
    const VerifiedSystemArtifacts verified = verify("\n trailing text is not examined {");
    const fs::path root = scratch / "system";

    EXPECT_EQ(verified.manifestPath, root / "manifest.json");
    ASSERT_EQ(verified.engines.size(), 2u);
    const VerifiedEngineArtifacts& beta = verified.engines[0];
    const VerifiedEngineArtifacts& alpha = verified.engines[1];
    EXPECT_EQ(beta.engineId, "beta");
    EXPECT_EQ(beta.configHash, "cfg-beta");
    ASSERT_EQ(beta.artifacts.size(), 1u);
    EXPECT_EQ(beta.artifacts[0].path, root / "shared.json");
    EXPECT_EQ(beta.artifacts[0].role, "configuration");

    EXPECT_EQ(alpha.engineId, "alpha");
    ASSERT_EQ(alpha.artifacts.size(), 2u);
    EXPECT_EQ(alpha.artifacts[0].role, "configuration");
    EXPECT_EQ(alpha.artifacts[0].path, root / "alpha" / "config.json");
    EXPECT_EQ(alpha.artifacts[0].sha256, digestOf(kAlphaConfig));
    EXPECT_EQ(alpha.artifacts[0].bytes, Platform::FileBytes(kAlphaConfig.begin(), kAlphaConfig.end()));
    EXPECT_EQ(alpha.artifacts[1].role, "weights");
    EXPECT_EQ(alpha.artifacts[1].bytes, Platform::FileBytes(kAlphaWeights.begin(), kAlphaWeights.end()));

    ASSERT_NE(verified.findEngine("alpha"), nullptr);
    // Comparing addresses shows that the lookup points into the result instead of at a copy, so
    // such a pointer is good only as long as the result lives unchanged.
    EXPECT_EQ(verified.findEngine("alpha")->findArtifact("weights"), &alpha.artifacts[1]);
    EXPECT_EQ(verified.findEngine("alpha")->findArtifact("model"), nullptr);
    EXPECT_EQ(verified.findEngine("gamma"), nullptr);
}

// A component larger than the streaming buffer, so that its digest is carried across several reads.
TEST_F(ManifestFixture, DiscardingTheBytesVerifiesTheSameAndKeepsNone) {
    // 3 MiB plus 7 gives 3145735 bytes, an odd count, so reads in blocks of any even size end with
    // a partial one.
    std::string weights(3 * 1048576 + 7, '\0');
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Multiplication binds tighter than the shift, so each byte is bits 24 to 31 of the
        // product: index 0 gives 0, 1 gives 158 and 2 gives 60. The varying content makes a block
        // that is skipped, repeated or hashed out of order change the digest, which a constant
        // fill could hide.
        weights[i] = static_cast<char>(i * 2654435761U >> 24);
    }
    scratch.write("system/alpha/weights.bin", weights);
    manifest["engines"][1]["components"][1] = component("weights", "alpha/weights.bin", weights);
    scratch.write("system/manifest.json", manifest.dump());

    VerifiedSystemArtifacts kept = verifySystemArtifacts(manifestPath(), spec, ComponentBytes::Keep);
    const VerifiedSystemArtifacts discarded =
        verifySystemArtifacts(manifestPath(), spec, ComponentBytes::Discard);
    // Confirms that Keep really returned the bytes before they are cleared below; otherwise the
    // comparison could pass with neither mode returning them.
    ASSERT_EQ(kept.engines[1].artifacts[1].bytes.size(), weights.size());
    for (VerifiedEngineArtifacts& engine : kept.engines) {
        for (VerifiedArtifact& artifact : engine.artifacts) {
            artifact.bytes.clear();
        }
    }
    // With the kept bytes emptied, the one expected difference between the modes is gone and whole
    // results can be compared.
    EXPECT_EQ(discarded, kept);

    // Flips the lowest bit of the last byte. Size and manifest stay the same, so only a digest
    // that takes in the short final read can notice.
    weights.back() ^= 1;
    scratch.write("system/alpha/weights.bin", weights);
    EXPECT_EQ(failureOf([&] { verifySystemArtifacts(manifestPath(), spec, ComponentBytes::Discard); }),
              "invalid_argument: engine artifact sha256 mismatch");
}

TEST_F(ManifestFixture, ManifestPathIsMadeAbsoluteButNotCanonical) {
    scratch.write("system/manifest.json", manifest.dump());
    // Path equality compares element by element, so sub and .. must both survive in the returned
    // path.
    const fs::path given = scratch / "system" / "sub" / ".." / "manifest.json";
    EXPECT_EQ(verifySystemArtifacts(given, spec).manifestPath, given);

    // The working directory belongs to the whole process, so it is saved here and put back before
    // the expectations are checked.
    const fs::path previous = fs::current_path();
    fs::current_path(scratch / "system" / "alpha");
    std::string relativeResult;
    const std::string failure = failureOf(
        [&] { relativeResult = verifySystemArtifacts("../manifest.json", spec).manifestPath.string(); });
    fs::current_path(previous);
    EXPECT_EQ(failure, "no failure");
    EXPECT_EQ(relativeResult, (scratch / "system" / "alpha" / "../manifest.json").string());
}

TEST_F(ManifestFixture, SymlinkInsideTheRootIsFollowed) {
    fs::create_symlink(scratch / "system" / "alpha" / "config.json", scratch / "system" / "link.json");
    manifest["engines"][1]["components"][0]["path"] = "link.json";
    EXPECT_EQ(verify().engines[1].artifacts[0].path, scratch / "system" / "alpha" / "config.json");
}

// One row of the table below. change edits a copy of the manifest and, if needed, the files;
// expected includes the exception kind, as failureOf gives it.
struct FailureCase {
    const char* name;
    std::function<void(json& manifest, ScratchDirectory& scratch)> change;
    std::string expected;
    std::string rawText = {};  // replaces the whole manifest text when set
};

// Each row starts from an intact fixture, and several break two things at once to fix which check
// comes first. Callers see only the first failure, so reordering the checks changes messages and
// breaks rows here.
TEST_F(ManifestFixture, ReportsTheFirstFailedCheck) {
    const std::string hash = std::to_string(graphHash(spec));
    const auto none = [](json&, ScratchDirectory&) {};
    // The explicit json& return type matters: without it the lambda would return a copy and the
    // edits in the rows would be lost.
    const auto betaComponent = [](json& m) -> json& { return m["engines"][0]["components"][0]; };
    const std::vector<FailureCase> cases{
        {"top level array", none, "invalid_argument: artifact manifest object expected", "[1, 2]"},
        {"truncated JSON", none, "invalid_argument: system artifact manifest is invalid JSON",
         "{\"schema\": "},
        {"empty file", none, "invalid_argument: system artifact manifest is invalid JSON", " "},
        {"stray keys named in byte order",
         [](json& m, auto&) {
             // Three faults at once: two stray keys and a missing schema. Stray keys are reported
             // before missing fields, and comment sorts before zeta although it was added later.
             m["zeta"] = 1;
             m["comment"] = "x";
             m.erase("schema");
         },
         "invalid_argument: unknown artifact manifest field 'comment'"},
        {"stray key echoed in one escaped line", [](json& m, auto&) { m["two\nlines\x1b[0m"] = 1; },
         "invalid_argument: unknown artifact manifest field 'two\\x0alines\\x1b[0m'"},
        {"schema missing", [](json& m, auto&) { m.erase("schema"); },
         "invalid_argument: artifact manifest field 'schema' must be a string"},
        {"schema a number", [](json& m, auto&) { m["schema"] = 2; },
         "invalid_argument: artifact manifest field 'schema' must be a string"},
        {"schema older", [](json& m, auto&) { m["schema"] = "quelna-system-artifacts-v1"; },
         "invalid_argument: unsupported system artifact manifest schema"},
        {"system name differs in case", [](json& m, auto&) { m["system"] = "Demo"; },
         "invalid_argument: artifact manifest system identity mismatch"},
        {"system name with a trailing byte", [](json& m, auto&) { m["system"] = std::string("demo\0", 5); },
         "invalid_argument: artifact manifest system identity mismatch"},
        {"graph hash missing", [](json& m, auto&) { m.erase("system_graph_hash"); },
         "invalid_argument: artifact manifest graph hash is missing or invalid"},
        {"graph hash as a string of digits", [&](json& m, auto&) { m["system_graph_hash"] = hash; },
         "invalid_argument: artifact manifest graph hash is missing or invalid"},
        {"graph hash negative", [](json& m, auto&) { m["system_graph_hash"] = -1; },
         "invalid_argument: artifact manifest graph hash is missing or invalid"},
        {"graph hash with a fraction", [](json& m, auto&) { m["system_graph_hash"] = 1.5; },
         "invalid_argument: artifact manifest graph hash is missing or invalid"},
        {"graph hash above 64 bits", none,
         "invalid_argument: artifact manifest graph hash is missing or invalid",
         "{\"schema\":\"quelna-system-artifacts-v2\",\"system\":\"demo\","
         "\"system_graph_hash\":18446744073709551616,\"engines\":[]}"},
        {"graph hash differs", [](json& m, auto&) { m["system_graph_hash"] = 18446744073709551615ULL; },
         "invalid_argument: artifact manifest graph hash mismatch: declared 18446744073709551615, expected " +
             hash},
        {"three entries for two engines, before any entry is read",
         [](json& m, auto&) { m["engines"].push_back(5); },
         "invalid_argument: artifact manifest must bind every engine exactly once"},
        {"engines not a list", [](json& m, auto&) { m["engines"] = json::object(); },
         "invalid_argument: artifact manifest must bind every engine exactly once"},
        {"engines missing", [](json& m, auto&) { m.erase("engines"); },
         "invalid_argument: artifact manifest must bind every engine exactly once"},
        {"entry not an object", [](json& m, auto&) { m["engines"][0] = "beta"; },
         "invalid_argument: artifact manifest object expected"},
        {"entry with a stray key", [](json& m, auto&) { m["engines"][0]["note"] = "x"; },
         "invalid_argument: unknown artifact manifest field 'note'"},
        {"entry id missing", [](json& m, auto&) { m["engines"][0].erase("id"); },
         "invalid_argument: artifact manifest field 'id' must be a string"},
        {"config hash not a string", [](json& m, auto&) { m["engines"][0]["config_hash"] = 7; },
         "invalid_argument: artifact manifest field 'config_hash' must be a string"},
        {"same id twice", [](json& m, auto&) { m["engines"][1] = m["engines"][0]; },
         "invalid_argument: duplicate engine artifact binding"},
        {"undeclared id", [](json& m, auto&) { m["engines"][0]["id"] = "gamma"; },
         "invalid_argument: engine artifact config identity mismatch"},
        {"config hash differs", [](json& m, auto&) { m["engines"][0]["config_hash"] = "cfg-alpha"; },
         "invalid_argument: engine artifact config identity mismatch"},
        {"no components", [](json& m, auto&) { m["engines"][0]["components"] = json::array(); },
         "invalid_argument: engine artifact binding requires at least one component"},
        {"components missing", [](json& m, auto&) { m["engines"][0].erase("components"); },
         "invalid_argument: engine artifact binding requires at least one component"},
        {"component not an object", [&](json& m, auto&) { betaComponent(m) = json::array(); },
         "invalid_argument: artifact manifest object expected"},
        {"component with a stray key", [&](json& m, auto&) { betaComponent(m)["size"] = 3; },
         "invalid_argument: unknown artifact manifest field 'size'"},
        {"all three fields read before the role is checked",
         [&](json& m, auto&) {
             // An empty role and a missing digest together. The missing field wins, so the strings
             // are fetched before the role's value is judged.
             betaComponent(m)["role"] = "";
             betaComponent(m).erase("sha256");
         },
         "invalid_argument: artifact manifest field 'sha256' must be a string"},
        {"empty role", [&](json& m, auto&) { betaComponent(m)["role"] = ""; },
         "invalid_argument: duplicate or empty engine artifact component role"},
        {"role twice in one engine",
         [](json& m, auto&) { m["engines"][1]["components"][1]["role"] = "configuration"; },
         "invalid_argument: duplicate or empty engine artifact component role"},
        {"empty path", [&](json& m, auto&) { betaComponent(m)["path"] = ""; },
         "invalid_argument: engine artifact path must be relative to manifest"},
        {"absolute path",
         [&](json& m, ScratchDirectory& s) {
             betaComponent(m)["path"] = (s / "system" / "shared.json").string();
         },
         "invalid_argument: engine artifact path must be relative to manifest"},
        {"dot-dot out of the root", [&](json& m, auto&) { betaComponent(m)["path"] = "../outside.json"; },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"symlink out of the root",
         [&](json& m, ScratchDirectory& s) {
             // The link itself lies inside the root and its target has the very bytes the digest
             // was made from. Only resolving the link before the containment check can turn it
             // down.
             fs::create_symlink(s / "outside.json", s / "system" / "escape.json");
             betaComponent(m)["path"] = "escape.json";
         },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"sibling directory sharing the root's name as a prefix",
         [&](json& m, ScratchDirectory& s) {
             // As text, the path of system-other/shared.json begins with the path of system, so a
             // plain string prefix test would accept it. Containment has to be decided on whole
             // path elements. The content matches the digest, leaving the location as the sole
             // fault.
             s.write("system-other/shared.json", kShared);
             betaComponent(m)["path"] = "../system-other/shared.json";
         },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"missing file", [&](json& m, auto&) { betaComponent(m)["path"] = "sub/none.json"; },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"directory", [&](json& m, auto&) { betaComponent(m)["path"] = "sub"; },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"the root itself", [&](json& m, auto&) { betaComponent(m)["path"] = "."; },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"path checked before the digest",
         [&](json& m, auto&) {
             betaComponent(m)["path"] = "../outside.json";
             betaComponent(m)["sha256"] = "ABC";
         },
         "invalid_argument: engine artifact escapes manifest root or is missing"},
        {"right digest in upper case",
         [&](json& m, auto&) {
             std::string digest = digestOf(kShared);
             std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
             betaComponent(m)["sha256"] = digest;
         },
         "invalid_argument: engine artifact sha256 must be lowercase hexadecimal"},
        {"digest of 63 characters",
         [&](json& m, auto&) { betaComponent(m)["sha256"] = digestOf(kShared).substr(1); },
         "invalid_argument: engine artifact sha256 must be lowercase hexadecimal"},
        {"digest of other bytes", [&](json& m, auto&) { betaComponent(m)["sha256"] = digestOf("other"); },
         "invalid_argument: engine artifact sha256 mismatch"},
        {"second engine's file changed",
         [](json&, ScratchDirectory& s) { s.write("system/alpha/weights.bin", "x"); },
         "invalid_argument: engine artifact sha256 mismatch"},
    };

    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory& files = scratch;
        // A fresh copy per row keeps JSON edits from piling up. Changes on disk are not covered by
        // it and are undone at the end of the loop.
        json changed = manifest;
        c.change(changed, files);
        // Written after change has run, since the dump must hold its edits. A row with rawText
        // bypasses the JSON object, which is how malformed text and a number above 64 bits get in.
        files.write("system/manifest.json", c.rawText.empty() ? changed.dump() : c.rawText);
        EXPECT_EQ(failureOf([&] { verifySystemArtifacts(manifestPath(), spec); }), c.expected);
        // Puts the files back for the next row. remove deletes the link, not outside.json behind
        // it, and neither removal minds a path that is absent. A row that touches other files
        // needs its own undo here.
        std::filesystem::remove(files / "system" / "escape.json");
        std::filesystem::remove_all(files / "system-other");
        files.write("system/alpha/weights.bin", kAlphaWeights);
    }
}

TEST_F(ManifestFixture, ManifestThatIsNotARegularFileCannotBeOpened) {
    fs::create_directory(scratch / "folder.json");
    // On POSIX a directory can be opened for reading, so the second path checks more than a failed
    // open.
    for (const fs::path& path : {scratch / "missing.json", scratch / "folder.json"}) {
        EXPECT_EQ(failureOf([&] { verifySystemArtifacts(path, spec); }),
                  "runtime_error: cannot open system artifact manifest");
    }
}

TEST_F(ManifestFixture, SameRoleInTwoEnginesIsAccepted) {
    manifest["engines"][1]["components"][1]["role"] = "weights";
    // Alpha's second component has this role already from the fixture; beta's change from
    // configuration is what creates the repeat. Role uniqueness holds within one engine, not
    // across the manifest.
    manifest["engines"][0]["components"][0]["role"] = "weights";
    const VerifiedSystemArtifacts verified = verify();
    EXPECT_EQ(verified.engines[0].artifacts[0].role, "weights");
    EXPECT_EQ(verified.engines[1].artifacts[1].role, "weights");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
