// The release list reader: the fixture, the failure rows, the archive name and digest rules, and
// input that must never crash it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Readers.h"
#include "TestData.h"

namespace {

// What a row expects of one release, in short form: ExpectReleases turns it into the entries that
// each list of the catalogue must hold. A release with no names still counts. {"r2", {}} asks for
// the version r2, a name list with the placeholder alone and an empty map of links.
struct Release {
    std::string tag;
    std::vector<std::string> names;  // after the placeholder
    // The text keeps its JSON quotes, so a published empty text, a number and an object can be
    // told from one another and from no digest at all.
    std::map<std::string, std::string> digests{};  // name -> JSON text, of the archives that have one
};

// An asset; `digest` is the JSON text of its "digest" field, which comes first as the service
// has it, and there is no such field when it is empty.
std::string Asset(const std::string& address, const std::string& digest = "") {
    // The digest is pasted in unescaped, and rows rely on that: one passes a digest followed by a
    // second "digest" field to get the same key twice in one asset.
    const std::string digest_field = digest.empty() ? "" : R"("digest": )" + digest + ", ";
    return "{" + digest_field + R"("browser_download_url": ")" + address + R"("})";
}

// One asset of ReleaseJson: a file name alone, or with the JSON text of its digest.
struct AssetFile {
    // Not explicit, so that a braced list can mix "one.zip" with {"one.zip", digest}. It takes
    // const char* because a literal would need two user-defined conversions to get here through
    // std::string, and the language allows only one.
    AssetFile(const char* file_name) : file(file_name) {}
    AssetFile(std::string file_name, std::string digest_json) : file(std::move(file_name)), digest(std::move(digest_json)) {}
    std::string file;
    std::string digest;
};

// A release whose assets sit at https://h/d/<tag>/<file> for each file.
std::string ReleaseJson(const std::string& tag, const std::vector<AssetFile>& files) {
    std::string assets;
    // The comma goes before each asset but the first, which is the one that finds the text still
    // empty. Tag and file name go in unescaped, so raw bytes such as the invalid UTF-8 of one row
    // reach the reader as they are.
    for (const auto& file : files) assets += (assets.empty() ? "" : ",") + Asset("https://h/d/" + tag + "/" + file.file, file.digest);
    // With no files this gives "assets": [], which the reader reads on from. A release without the
    // field at all ends the reading, so rows that need that write their JSON by hand.
    return R"({"tag_name": ")" + tag + R"(", "assets": [)" + assets + "]}";
}

// The good releases around a fault. r1 in the result shows that what came before the fault was
// kept; r3 missing from it shows that reading ended there.
const std::string kFirst = ReleaseJson("r1", {"one.zip"});
const std::string kThird = ReleaseJson("r3", {"three.zip"});

// Two digests of 64 hex digits, and the JSON text of a digest as the service writes it.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Differs from kDigest so that a row with two digests for one name shows which of them was kept.
const std::string kOtherDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The quotes belong to the result, since the catalogue keeps a digest as JSON text and
// PublishedSha256 takes it in that form.
std::string Sha256(const std::string& digits) { return "\"sha256:" + digits + "\""; }

// Release r1 of kFirst with one more field, whose value is never read: only whether the whole
// text is JSON depends on it.
std::string WithSkippedValue(const std::string& value) {
    // The value stands before the assets, so the reader has to get past it to find one.zip. A row
    // expects kR1 when the value is valid JSON and nothing at all when it is not. It is pasted in
    // raw, which lets rows pass broken escapes, control characters and malformed numbers.
    return R"([{"tag_name": "r1", "id": )" + value + R"(, "assets": [)" + Asset("https://h/d/r1/one.zip") + "]}]";
}

// One row of the table: a text for the reader and the releases that must come out of it.
struct ReleaseCase {
    // Also the test's name, by way of RowName. Two rows that differ only in punctuation would get
    // the same name, which GoogleTest refuses.
    const char* what;
    // A std::string and not a C string, because some rows hold NUL characters that must reach the
    // reader.
    std::string json;
    // Empty when nothing may be read: the catalogue then holds its placeholders and no release.
    std::vector<Release> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReleaseCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const ReleaseCase& row, std::ostream* out) { *out << row.what; }

// Every listed name has its address under the release's tag: https://h/d/<tag>/<name>.zip.
void ExpectReleases(const FirmwareCatalogue& catalogue, const std::vector<Release>& expected) {
    // Slot 0 of both lists is the placeholder, so three releases make four entries and release k
    // stands at k + 1. These two checks are ASSERTs because the loop below indexes by that count.
    // A failure leaves only this function; the calling test goes on.
    ASSERT_EQ(catalogue.version_list.size(), expected.size() + 1);
    ASSERT_EQ(catalogue.vtx_name_list.size(), expected.size() + 1);
    EXPECT_EQ(catalogue.vtx_name_list[0], std::vector<std::string>{"Choose a VTX"});
    // The links are keyed by tag and have no placeholder. The count matches only while the tags of
    // a row differ, as they do in this table; a repeated tag would be listed twice but have one
    // key.
    EXPECT_EQ(catalogue.firmware_link_list.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const auto& release = expected[k];
        EXPECT_EQ(catalogue.version_list[k + 1], release.tag);
        std::vector<std::string> names{"Choose a VTX"};
        names.insert(names.end(), release.names.begin(), release.names.end());
        EXPECT_EQ(catalogue.vtx_name_list[k + 1], names) << release.tag;
        std::map<std::string, std::string> links;
        // A repeated name falls together here: {"one", "one"} expects two entries in the name list
        // and a single link.
        for (const auto& name : release.names) links[name] = "https://h/d/" + release.tag + "/" + name + ".zip";
        // Checked before at(), which would throw on a missing tag. It also makes sure that a
        // release without archives has its own, empty, map.
        ASSERT_TRUE(catalogue.firmware_link_list.contains(release.tag));
        EXPECT_EQ(catalogue.firmware_link_list.at(release.tag), links) << release.tag;
    }
    std::map<std::string, std::map<std::string, std::string>> digests;
    for (const auto& release : expected) {
        // Releases without digests are left out, so the comparison below also fails when the
        // reader leaves an empty map under such a tag.
        if (!release.digests.empty()) digests[release.tag] = release.digests;
    }
    EXPECT_EQ(catalogue.firmware_digest_list, digests);
}

// Adds nothing to the GoogleTest base; it gives the table a suite name of its own.
class ReleaseReaderTable : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseReaderTable, KeepsWhatWasReadBeforeTheFault) {
    FirmwareCatalogue catalogue;
    // The returned value is not looked at here, since an empty result can come from a list and
    // from other text alike. TellsAReleaseListFromOtherJson covers it.
    ParseReleaseText(catalogue, GetParam().json);
    ExpectReleases(catalogue, GetParam().expected);
    // The release list says nothing about ids, so reading it must leave this list untouched.
    EXPECT_TRUE(catalogue.vtx_id_list.empty());
}

// What kFirst and kThird read as: the file name without its .zip, and no digest.
const Release kR1{"r1", {"one"}};
const Release kR3{"r3", {"three"}};

// Text that is not JSON as a whole yields nothing, even when the fault comes after a good release.
// In valid JSON a fault of structure ends the reading there: an element without a usable tag is
// not listed, while a release with bad assets is listed without names, so r2 loses a.zip when
// "b.zip" follows as a bare string. Files that are no archives, and odd digests, stop nothing. For
// numbers the limit is the range of a double: 1 with 308 zeros passes, with 309 it does not. The
// deep rows need a reader whose stack does not grow with nesting.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReleaseReaderTable,
    testing::Values(
        ReleaseCase{"three good releases", "[" + kFirst + "," + ReleaseJson("r2", {"a.zip", "b.zip"}) + "," + kThird + "]",
                    {kR1, {"r2", {"a", "b"}}, kR3}},
        ReleaseCase{"empty file", "", {}},
        ReleaseCase{"truncated JSON", "[" + kFirst + "," + kThird.substr(0, 20), {}},
        ReleaseCase{"top level is an object", FixtureText("rate-limit-403.json"), {}},
        ReleaseCase{"top level is a string", R"("releases")", {}},
        ReleaseCase{"invalid UTF-8 in a later release", "[" + kFirst + "," + ReleaseJson("r\xC3\x28", {"x.zip"}) + "]", {}},
        ReleaseCase{"trailing garbage", "[" + kFirst + "] x", {}},
        ReleaseCase{"element is not an object", "[" + kFirst + ", 5, " + kThird + "]", {kR1}},
        ReleaseCase{"element has no tag_name", "[" + kFirst + R"(, {"assets": []}, )" + kThird + "]", {kR1}},
        ReleaseCase{"tag_name is a number", "[" + kFirst + R"(, {"tag_name": 2, "assets": []}, )" + kThird + "]", {kR1}},
        ReleaseCase{"release has no assets", "[" + kFirst + R"(, {"tag_name": "r2"}, )" + kThird + "]", {kR1, {"r2", {}}}},
        ReleaseCase{"assets is an object", "[" + kFirst + R"(, {"tag_name": "r2", "assets": {}}, )" + kThird + "]",
                    {kR1, {"r2", {}}}},
        ReleaseCase{"asset is not an object",
                    "[" + kFirst + R"(, {"tag_name": "r2", "assets": [)" + Asset("https://h/d/r2/a.zip") + R"(, "b.zip"]}, )" +
                        kThird + "]",
                    {kR1, {"r2", {}}}},
        ReleaseCase{"asset has no address",
                    "[" + kFirst + R"(, {"tag_name": "r2", "assets": [)" + Asset("https://h/d/r2/a.zip") +
                        R"(, {"name": "b.zip"}]}, )" + kThird + "]",
                    {kR1, {"r2", {}}}},
        ReleaseCase{"address is null", "[" + kFirst + R"(, {"tag_name": "r2", "assets": [{"browser_download_url": null}]}, )" + kThird + "]",
                    {kR1, {"r2", {}}}},
        ReleaseCase{"empty assets are read on", "[" + kFirst + "," + ReleaseJson("r2", {}) + "," + kThird + "]", {kR1, {"r2", {}}, kR3}},
        ReleaseCase{"checksum list is passed over", "[" + ReleaseJson("r1", {"one.zip", "sha256sums.txt"}) + "," + kThird + "]", {kR1, kR3}},
        ReleaseCase{"signature after its archive is passed over", "[" + ReleaseJson("r1", {"one.zip", "one.zip.sig"}) + "]", {kR1}},
        ReleaseCase{"upper-case suffix is no archive", "[" + ReleaseJson("r1", {"one.zip", "two.ZIP"}) + "]", {kR1}},
        ReleaseCase{"only the final suffix is cut", "[" + ReleaseJson("r1", {"one.zip.zip"}) + "]", {{"r1", {"one.zip"}}}},
        ReleaseCase{"nothing is decoded", "[" + ReleaseJson("r1", {"a%20b.zip", "c%2Ezip"}) + "]", {{"r1", {"a%20b"}}}},
        ReleaseCase{"byte-order mark before the list", "\xEF\xBB\xBF[" + kFirst + "]", {kR1}},
        ReleaseCase{"byte-order mark cut short", "\xEF\xBB[" + kFirst + "]", {}},
        ReleaseCase{"NUL after the list ends the text", "[" + kFirst + "]" + std::string("\0 x", 3), {kR1}},
        ReleaseCase{"NUL inside the list", "[" + kFirst + std::string("\0]", 2), {}},
        ReleaseCase{"NUL inside a string", WithSkippedValue(std::string("\"a\0\"", 4)), {}},
        ReleaseCase{"escaped NUL inside a string", WithSkippedValue(R"("a\u0000")"), {kR1}},
        ReleaseCase{"control character inside a string", WithSkippedValue("\"a\tb\""), {}},
        ReleaseCase{"surrogate pair", WithSkippedValue(R"("\ud83d\ude00")"), {kR1}},
        ReleaseCase{"lone high surrogate", WithSkippedValue(R"("\ud83d")"), {}},
        ReleaseCase{"lone low surrogate", WithSkippedValue(R"("\ude00")"), {}},
        ReleaseCase{"invalid escape", WithSkippedValue(R"("\x41")"), {}},
        ReleaseCase{"integer beyond 64 bits", WithSkippedValue("-123456789012345678901234567890"), {kR1}},
        ReleaseCase{"integer of 309 digits within a double", WithSkippedValue("1" + std::string(308, '0')), {kR1}},
        ReleaseCase{"integer beyond a double", WithSkippedValue("1" + std::string(309, '0')), {}},
        ReleaseCase{"largest double", WithSkippedValue("1.7976931348623158e308"), {kR1}},
        ReleaseCase{"number rounding beyond a double", WithSkippedValue("1.7976931348623159e308"), {}},
        ReleaseCase{"number beyond a double", WithSkippedValue("-1e400"), {}},
        ReleaseCase{"number too small for a double", WithSkippedValue("1e-400"), {kR1}},
        ReleaseCase{"number with a leading zero", WithSkippedValue("01"), {}},
        ReleaseCase{"number without fraction digits", WithSkippedValue("1.e5"), {}},
        ReleaseCase{"misspelt literal", WithSkippedValue("nul"), {}},
        ReleaseCase{"escaped key", R"([{"tag\u005fname": "r1", "assets": [)" + Asset("https://h/d/r1/one.zip") + "]}]", {kR1}},
        ReleaseCase{"tag given twice, the last counts", R"([{"tag_name": 5, "assets": [)" + Asset("https://h/d/r1/one.zip") +
                        R"(], "tag_name": "r1"}, {"tag_name": "r2", "tag_name": 6, "assets": []}])",
                    {kR1}},
        ReleaseCase{"assets given twice, the last counts",
                    "[" + kFirst + R"(, {"tag_name": "r2", "assets": [], "assets": 7}, )" + kThird + "]", {kR1, {"r2", {}}}},
        ReleaseCase{"address given twice, the last counts",
                    R"([{"tag_name": "r1", "assets": [{"browser_download_url": 8, "browser_download_url": "https://h/d/r1/one.zip"}]}])",
                    {kR1}},
        ReleaseCase{"digest is kept beside its archive", "[" + ReleaseJson("r1", {{"one.zip", Sha256(kDigest)}, "two.zip"}) + "]",
                    {{"r1", {"one", "two"}, {{"one", Sha256(kDigest)}}}}},
        ReleaseCase{"null digest", "[" + ReleaseJson("r1", {{"one.zip", "null"}}) + "]", {kR1}},
        // Kept as published, whatever they hold: loading the archive is what refuses them.
        ReleaseCase{"digest of another hash", "[" + ReleaseJson("r1", {{"one.zip", R"("sha512:)" + kDigest + "\""}}) + "]",
                    {{"r1", {"one"}, {{"one", R"("sha512:)" + kDigest + "\""}}}}},
        ReleaseCase{"digest is a number", "[" + ReleaseJson("r1", {{"one.zip", "256"}}) + "]", {{"r1", {"one"}, {{"one", "256"}}}}},
        ReleaseCase{"digest is an object", "[" + ReleaseJson("r1", {{"one.zip", R"({"sha256": ")" + kDigest + "\"}"}}) + "]",
                    {{"r1", {"one"}, {{"one", R"({"sha256":")" + kDigest + "\"}"}}}}},
        ReleaseCase{"digest is an empty text", "[" + ReleaseJson("r1", {{"one.zip", R"("")"}}) + "]", {{"r1", {"one"}, {{"one", R"("")"}}}}},
        ReleaseCase{"digest given twice, the last counts", "[" + ReleaseJson("r1", {{"one.zip", Sha256(kDigest) + R"(, "digest": null)"}}) + "]",
                    {kR1}},
        ReleaseCase{"digest of a file that is no archive", "[" + ReleaseJson("r1", {"one.zip", {"sha256sums.txt", Sha256(kDigest)}}) + "]", {kR1}},
        ReleaseCase{"later archive of the same name without a digest", "[" + ReleaseJson("r1", {{"one.zip", Sha256(kDigest)}, "one.zip"}) + "]",
                    {{"r1", {"one", "one"}}}},
        ReleaseCase{"later archive of the same name with a digest", "[" + ReleaseJson("r1", {"one.zip", {"one.zip", Sha256(kDigest)}}) + "]",
                    {{"r1", {"one", "one"}, {{"one", Sha256(kDigest)}}}}},
        ReleaseCase{"later archive of the same name with another digest",
                    "[" + ReleaseJson("r1", {{"one.zip", Sha256(kDigest)}, {"one.zip", Sha256(kOtherDigest)}}) + "]",
                    {{"r1", {"one", "one"}, {{"one", Sha256(kOtherDigest)}}}}},
        ReleaseCase{"release with a malformed asset keeps no digest",
                    "[" + kFirst + R"(, {"tag_name": "r2", "assets": [)" + Asset("https://h/d/r2/a.zip", Sha256(kDigest)) + R"(, 5]}, )" +
                        kThird + "]",
                    {kR1, {"r2", {}}}},
        ReleaseCase{"deep nesting", std::string(100000, '[') + std::string(100000, ']'), {}},
        ReleaseCase{"deep nesting inside a field",
                    R"([{"tag_name": "r1", "body": )" + std::string(50000, '[') + std::string(50000, ']') +
                        R"(, "assets": [)" + Asset("https://h/d/r1/one.zip") + "]}]",
                    {kR1}}),
    RowName<ReleaseCase>);

TEST(ReleaseReader, ReadsTheServiceAnswerFixture) {
    FirmwareCatalogue catalogue;
    ParseReleaseText(catalogue, FixtureText("releases.json"));
    // Made from the same fixture, but with the header block read as well, so only the parts that
    // come from the release list are compared.
    const FirmwareCatalogue served = ServedCatalogue();
    EXPECT_EQ(catalogue.version_list, served.version_list);
    EXPECT_EQ(catalogue.firmware_link_list, served.firmware_link_list);
    EXPECT_EQ(catalogue.firmware_digest_list, served.firmware_digest_list);
    // Slot 0 is left out on both sides: it belongs to no release, and the header block, which this
    // test does not read, takes part in the served catalogue.
    EXPECT_EQ(std::vector(catalogue.vtx_name_list.begin() + 1, catalogue.vtx_name_list.end()),
              std::vector(served.vtx_name_list.begin() + 1, served.vtx_name_list.end()));
}

TEST(ReleaseReader, NamesAndAddressesTakenAsTheyStand) {
    FirmwareCatalogue catalogue;
    // Three releases, r1, r2 and r1 again, to set the lists, which keep repeats, against the maps,
    // where the later entry wins. "bare.zip" has no slash, so the whole address is the file name.
    ParseReleaseText(catalogue, "[" + ReleaseJson("r1", {{"x.zip", Sha256(kDigest)}}) + R"(, {"tag_name": "r2", "assets": [)" +
                                    Asset("bare.zip", Sha256(kDigest)) + "," + Asset("https://h/d/r2/dup.zip", Sha256(kOtherDigest)) + "," +
                                    Asset("https://mirror/dup.zip") + "]}," + ReleaseJson("r1", {"y.zip"}) + "]");
    // A name given twice is listed twice; its address is the later one.
    EXPECT_EQ(catalogue.vtx_name_list[2], (std::vector<std::string>{"Choose a VTX", "bare", "dup", "dup"}));
    // The address of "bare" stays "bare.zip"; it is not completed to a full one.
    EXPECT_EQ(catalogue.firmware_link_list.at("r2"),
              (std::map<std::string, std::string>{{"bare", "bare.zip"}, {"dup", "https://mirror/dup.zip"}}));
    // A tag given again is listed again, and its archives replace those of the earlier release.
    EXPECT_EQ(catalogue.version_list, (std::vector<std::string>{"Choose a Version", "r1", "r2", "r1"}));
    // Only y is left: the second r1 replaces the whole map of the first, and x is not merged into
    // it.
    EXPECT_EQ(catalogue.firmware_link_list.at("r1"), (std::map<std::string, std::string>{{"y", "https://h/d/r1/y.zip"}}));
    // Digests go the same way: the later "dup" has none, and the later r1 drops the earlier one's.
    EXPECT_EQ(catalogue.firmware_digest_list,
              (std::map<std::string, std::map<std::string, std::string>>{{"r2", {{"bare", Sha256(kDigest)}}}}));
}

// What counts as a release list at all, which a refresh requires of an answer and whose lack
// makes a stored list damaged: a JSON array, empty or led by a release. One that is read however
// far stays a list.
TEST(ReleaseReader, TellsAReleaseListFromOtherJson) {
    // The first element decides. A 5 after a good release leaves the text a list, a 5 before it
    // does not, although the table above shows that such a fault ends the reading. The nested rows
    // follow the same rule: 100000 brackets as a later element pass, but as the whole text they
    // make the first element an array and no release.
    const std::pair<std::string, bool> rows[] = {
        {"[]", true},
        {"[" + kFirst + "]", true},
        {"[" + kFirst + ", 5]", true},
        {"[" + kFirst + ", " + std::string(100000, '[') + std::string(100000, ']') + "]", true},
        {WithSkippedValue(std::string(50000, '[') + std::string(50000, ']')), true},
        {"{}", false},
        {"[5, " + kFirst + "]", false},
        {R"([{"assets": []}, )" + kFirst + "]", false},
        {R"([{"tag_name": 1}])", false},
        {std::string(100000, '[') + std::string(100000, ']'), false},
    };
    for (const auto& [text, is_list] : rows) {
        FirmwareCatalogue catalogue;
        // Some rows are more than 100000 characters long, so the message shows just the first 80.
        EXPECT_EQ(ParseReleaseText(catalogue, text), is_list) << text.substr(0, 80);
    }
}

// Only "sha256:" and 64 hex digits, as a JSON string, is a digest a download can be checked
// against; any other published value makes the load fail.
TEST(PublishedSha256, TakesOnlyAWellFormedSha256) {
    // The digits of kDigest in mixed case. The row that uses it expects kDigest itself, so hex
    // digits are accepted in either case and returned in lower case, while the prefix "SHA256:" in
    // capitals is refused.
    const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789AbCdEf";
    // Each refused row breaks one part of the form. Cutting a digit leaves 63 and adding one makes
    // 65. The "g" row and the one with a space after the colon both have 64 characters there, so
    // counting alone would let them through. Cutting the first character of the JSON text removes
    // the opening quote, and what is left is no JSON string.
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {Sha256(kDigest), kDigest},
        {Sha256(upper), kDigest},
        {R"("SHA256:)" + kDigest + "\"", std::nullopt},
        {R"("sha512:)" + kDigest + kDigest + "\"", std::nullopt},
        {"\"" + kDigest + "\"", std::nullopt},
        {Sha256(kDigest.substr(1)), std::nullopt},
        {Sha256(kDigest + "0"), std::nullopt},
        {Sha256("g" + kDigest.substr(1)), std::nullopt},
        {Sha256(kDigest).substr(1), std::nullopt},
        {R"("sha256: )" + kDigest.substr(1) + "\"", std::nullopt},
        {"256", std::nullopt},
        {R"("")", std::nullopt},
        {R"({"sha256":")" + kDigest + "\"}", std::nullopt},
    };
    // Refusal is nullopt and not an empty string, so the row with an empty JSON text would fail if
    // the function returned "" for it.
    for (const auto& [published, digits] : rows) EXPECT_EQ(PublishedSha256(published), digits) << published;
}

}  // namespace
