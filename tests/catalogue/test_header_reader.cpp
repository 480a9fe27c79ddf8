// The VTX header reader: marker blocks, line ends, keywords, id words, pairing by rank and the
// sort, with every failure row.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Readers.h"
#include "TestData.h"

namespace {

// A marker has to be the whole line: the rows with a blank after it or a tab before it expect no
// models at all.
constexpr char kStart[] = "/* define VTX ID start */";
// Without this marker the block runs to the end of the text, and a second one in a row changes
// nothing.
constexpr char kEnd[] = "/* define VTX ID end */";

using Ids = std::vector<std::pair<std::string, int>>;

// One text and what the reader must make of it. The two expectations differ in order and in
// repeats: ECHO 0x01, DELTA 0x02, ECHO 0x03 gives the list delta, echo, echo, but the ids echo 3,
// delta 2.
struct HeaderCase {
    const char* what;
    std::string text;
    // Sorted by byte values when every name got an id: '2' is below '_', so alpha2 comes before
    // alpha_, and alpha_ before the longer alpha_2. With fewer ids than names, or after a fault,
    // the names stay in file order.
    std::vector<std::string> header_list;  // after the placeholder
    // The nth name gets the nth id of the whole text, wherever they stand: names B and A in one
    // block and ids 0x0B and 0x0A in the next give b 11 and a 10. A name that is missed therefore
    // shifts the rest: defined(ALPHA_RACE) is a single word and gives no name, so its 0x21 goes to
    // beta_lite as 33.
    Ids ids;                               // in the map's order
};

// GoogleTest finds this by the argument's type and prints a failing row by its name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const HeaderCase& row, std::ostream* out) { *out << row.what; }

// The last line gets its line end too, which is why the row without one cuts a character off.
std::string Lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const auto& line : lines) text += line + end;
    return text;
}

std::vector<std::string> WithMarkers(const std::vector<std::string>& lines) {
    std::vector<std::string> all{kStart};
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back(kEnd);
    return all;
}

std::string Block(const std::vector<std::string>& lines) { return Lines(WithMarkers(lines)); }

// One model with its id line, as the header's #if chain has them.
std::string Model(const std::string& macro, const std::string& id) {
    // Adds exactly one name and one id, so models joined together keep their own ids. The digits
    // are hexadecimal with or without 0x: an id of 21 is expected as 33.
    return Block({"#if defined " + macro, "#define VTX_ID " + id, "#endif"});
}

// Three ids for two names: 0x50 and 0x21 are paired, and the 0x00 under #else is left over and
// dropped.
const std::vector<std::string> kExampleBlock{"#if defined BETA_LITE", "#define VTX_ID 0x50", "#elif defined ALPHA_RACE",
                                             "#define VTX_ID 0x21", "#else", "#define VTX_ID 0x00", "#endif"};
const std::vector<std::string> kExampleList{"alpha_race", "beta_lite"};
// In header order, while the list above is sorted.
const Ids kExampleIds{{"beta_lite", 80}, {"alpha_race", 33}};

class HeaderReaderTable : public testing::TestWithParam<HeaderCase> {};

// Each row is parsed into a new catalogue, so whatever it holds afterwards is either an initial
// value or came from the row's text.
TEST_P(HeaderReaderTable, GivesHeaderListAndIds) {
    FirmwareCatalogue catalogue;
    ParseCommonText(catalogue, GetParam().text);
    // The placeholder stays in front of the names, and is all that remains when a text gives none.
    std::vector<std::string> expected{"Choose a VTX"};
    expected.insert(expected.end(), GetParam().header_list.begin(), GetParam().header_list.end());
    EXPECT_EQ(catalogue.vtx_name_list, std::vector<std::vector<std::string>>{expected});
    // Compares a list of pairs, so a right id in the wrong place fails as well.
    EXPECT_EQ(catalogue.vtx_id_list.entries(), GetParam().ids);
    // The release list's fields must keep their initial values, since the header reader shares the
    // catalogue with the release reader.
    EXPECT_EQ(catalogue.version_list, std::vector<std::string>{"Choose a Version"});
    EXPECT_TRUE(catalogue.firmware_link_list.empty());
}

// The fault rows share one rule. A keyword with no word after it on its line, or an id with no
// digits, a non-hex digit or the prefix 0X, ends the reading: names found up to there stay, but no
// ids do, not even those already read. So ZED with 0x01, followed by a bare "#elif defined",
// expects zed in the list and no ids, and YAK after a faulty id is not reached. An id too large
// for an int is no fault: 0x80000000 becomes 0x7FFFFFFF and reading goes on.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderReaderTable,
    testing::Values(
        HeaderCase{"LF line ends", Lines(WithMarkers(kExampleBlock)), kExampleList, kExampleIds},
        HeaderCase{"CR LF line ends", Lines(WithMarkers(kExampleBlock), "\r\n"), kExampleList, kExampleIds},
        HeaderCase{"lone CR line ends", Lines(WithMarkers(kExampleBlock), "\r"), kExampleList, kExampleIds},
        HeaderCase{"no line end at the end", Block(kExampleBlock).substr(0, Block(kExampleBlock).size() - 1), kExampleList, kExampleIds},
        HeaderCase{"empty file", "", {}, {}},
        HeaderCase{"no markers", Lines(kExampleBlock), {}, {}},
        HeaderCase{"only markers", Lines({kStart, kEnd, kStart, kEnd, kEnd}), {}, {}},
        HeaderCase{"start marker with a trailing blank", Lines({std::string(kStart) + " "}) + Lines(kExampleBlock) + Lines({kEnd}), {}, {}},
        HeaderCase{"start marker with a leading tab", Lines({"\t" + std::string(kStart)}) + Lines(kExampleBlock), {}, {}},
        HeaderCase{"block runs to the end of the file", Lines({kStart, "#if defined ZED", "#define VTX_ID 7"}), {"zed"}, {{"zed", 7}}},
        HeaderCase{"lines outside blocks are ignored",
                   Lines({"#if defined OUTSIDE", "#define VTX_ID 0x01"}) + Model("INSIDE", "0x02") + Lines({"defined"}),
                   {"inside"}, {{"inside", 2}}},
        HeaderCase{"pairing runs across blocks", Block({"#if defined B", "#elif defined A"}) + Block({"VTX_ID 0x0B", "VTX_ID 0x0A"}),
                   {"a", "b"}, {{"b", 11}, {"a", 10}}},
        HeaderCase{"blanks and tabs split words", Block({"\t#if  defined\tBRAVO \t", "#define\t\tVTX_ID   0x10  "}), {"bravo"}, {{"bravo", 16}}},
        HeaderCase{"keywords are case-sensitive", Block({"#if DEFINED ALPHA", "#define vtx_id 0x01", "#define VTX_ID 0x02"}), {}, {}},
        HeaderCase{"a word taken as a name is compared too", Block({"defined defined X", "VTX_ID 0x01 VTX_ID 0x02"}),
                   {"defined", "x"}, {{"defined", 1}, {"x", 2}}},
        HeaderCase{"defined(NAME) gives no name but its id shifts the pairs",
                   Block({"#if defined(ALPHA_RACE)", "#define VTX_ID 0x21", "#elif defined BETA_LITE", "#define VTX_ID 0x50",
                          "#else", "#define VTX_ID 0x00"}),
                   {"beta_lite"}, {{"beta_lite", 33}}},
        HeaderCase{"two names on one line: fewer ids keeps file order",
                   Block({"#if defined ZULU || defined ALPHA", "#define VTX_ID 0x11", "#elif defined MIKE", "#define VTX_ID 0x22"}),
                   {"zulu", "alpha", "mike"}, {{"zulu", 17}, {"alpha", 34}}},
        HeaderCase{"more ids than names: surplus dropped",
                   Model("B", "0x02") + Model("A", "0x01") + Block({"VTX_ID 0x03"}), {"a", "b"}, {{"b", 2}, {"a", 1}}},
        HeaderCase{"a name given twice keeps its first place and its later id",
                   Model("ECHO", "0x01") + Model("DELTA", "0x02") + Model("ECHO", "0x03"), {"delta", "echo", "echo"},
                   {{"echo", 3}, {"delta", 2}}},
        HeaderCase{"sorted by character codes",
                   Model("ALPHA_2", "1") + Model("BETA", "2") + Model("ALPHA", "3") + Model("ALPHA2", "4") + Model("Alpha_", "5"),
                   {"alpha", "alpha2", "alpha_", "alpha_2", "beta"},
                   {{"alpha_2", 1}, {"beta", 2}, {"alpha", 3}, {"alpha2", 4}, {"alpha_", 5}}},
        HeaderCase{"only ASCII letters are lowered", Model("\xC3\x84LPHA", "0x01"), {"\xC3\x84lpha"}, {{"\xC3\x84lpha", 1}}},
        HeaderCase{"id values",
                   Model("A", "0x50") + Model("B", "0xA0") + Model("C", "0x0A") + Model("D", "0x0") + Model("E", "21") +
                       Model("F", "0x000000000000ff") + Model("G", "0x7FFFFFFF"),
                   {"a", "b", "c", "d", "e", "f", "g"},
                   {{"a", 80}, {"b", 160}, {"c", 10}, {"d", 0}, {"e", 33}, {"f", 255}, {"g", 0x7FFFFFFF}}},
        HeaderCase{"defined as the last word", Model("ZED", "0x01") + Block({"#elif defined", "#define VTX_ID 0x02"}), {"zed"}, {}},
        HeaderCase{"VTX_ID as the last word", Block({"#if defined ZED", "#define VTX_ID", "#elif defined YAK"}), {"zed"}, {}},
        HeaderCase{"id word with no digits", Block({"#if defined ZED", "#define VTX_ID 0x", "#elif defined YAK"}), {"zed"}, {}},
        HeaderCase{"id word with a non-hex digit", Model("ZED", "0x2G"), {"zed"}, {}},
        HeaderCase{"upper-case prefix is no prefix", Model("ZED", "0X21"), {"zed"}, {}},
        // Too large for an int: the model stays, with an id the update writes as 0xFF, and the
        // models after it keep theirs.
        HeaderCase{"id too large for an int", Model("ZED", "0x80000000") + Model("YAK", "0x123456789ABCDEF0") + Model("XI", "0x01"),
                   {"xi", "yak", "zed"}, {{"zed", 0x7FFFFFFF}, {"yak", 0x7FFFFFFF}, {"xi", 1}}},
        HeaderCase{"names on the failing line before the fault are kept", Block({"#if defined B || defined A VTX_ID"}),
                   {"b", "a"}, {}},
        HeaderCase{"very long lines", Block({std::string(1 << 20, 'x'), "#if defined " + std::string(1 << 16, 'Q')}) + Block({"VTX_ID 1"}),
                   {std::string(1 << 16, 'q')}, {{std::string(1 << 16, 'q'), 1}}},
        HeaderCase{"binary bytes", Block({std::string("\0\xFF\x01 defined \x80\0", 14), "VTX_ID 0x01"}),
                   {std::string("\x80\0", 2)}, {{std::string("\x80\0", 2), 1}}}),
    RowName<HeaderCase>);

}  // namespace
