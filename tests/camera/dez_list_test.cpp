// The camera's own white and black list: the list text's parsing into the
// cache, item commands with their exact 135-byte items, the cache readers
// and the deletions by kind, against the camera stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dez_ezeder_whitelist.h"
#include "dez_more_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_list_test {

inline namespace local {

using camsim::ListItem;
using camsim::ReplyMode;

// The parser's results copied out of its cache: the count it returned, each entry's six fields as
// strings, and the positions of the white and of the black entries in entry order.
struct Parsed {
  int count;
  std::vector<std::vector<std::string>> entries;
  std::vector<int> white, black;
};

// Parses into a new cache on the heap and passes the text's size, so a text with a NUL inside
// still reaches the parser whole; the NUL case below therefore tests the parser, not this helper.
Parsed parse(const std::string &text) {
  auto cache = std::make_unique<ListCache>();
  Parsed p;
  p.count = camera_list_parse(text.data(), text.size(), cache.get());
  for (int i = 0; i < p.count; ++i) {
    std::vector<std::string> fields;
    // strnlen keeps each read inside its kListFieldSize slot, even if a field fills the slot
    // without a terminator.
    for (const auto &f : cache->entries[i].field) fields.emplace_back(f, strnlen(f, kListFieldSize));
    p.entries.push_back(fields);
  }
  // Only the first white_count and black_count indices are copied; the rest of each array is not
  // part of the result.
  p.white.assign(cache->white, cache->white + cache->white_count);
  p.black.assign(cache->black, cache->black + cache->black_count);
  return p;
}

using Fields = std::vector<std::string>;

// The cases fix the kinds: a sixth field of "W" or an empty one makes an entry white, and "B"
// makes it black. Anything else, "w" included, makes it neither. Empty lines, CR LF ones included,
// add no entry.
TEST(ListText, LinesBecomeEntriesOfSixFields) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<Fields> entries;
    std::vector<int> white, black;
  };
  // Worked example: "P1,,,,B" has four commas, so "B" lands in the fifth field. The sixth stays
  // empty, and the entry counts as white with index 0.
  const std::vector<Case> cases = {
      {"white, black, plate only",
       "P1,a,b,c,d,W\nP2,a,b,c,d,B\nP3\n",
       {{"P1", "a", "b", "c", "d", "W"}, {"P2", "a", "b", "c", "d", "B"}, {"P3", "", "", "", "", ""}},
       {0, 2}, {1}},
      {"CR LF and empty lines", "\r\nP1 x\r\n\r\n\nP2\tW\r\n",
       {{"P1", "x", "", "", "", ""}, {"P2", "W", "", "", "", ""}}, {0, 1}, {}},
      // Commas: every one ends a field, so the kind keeps its place.
      {"empty fields keep their place", "P1,,,,,B\nP2,a,,c,,W\n",
       {{"P1", "", "", "", "", "B"}, {"P2", "a", "", "c", "", "W"}}, {1}, {0}},
      {"a kind one field early is no kind", "P1,,,,B\n", {{"P1", "", "", "", "B", ""}}, {0}, {}},
      {"blanks around a field go, inside it stay", "P1, lot 2 ,\t, ,x y,  B \n",
       {{"P1", "lot 2", "", "", "x y", "B"}}, {}, {0}},
      {"a trailing comma is an empty field", "P1,a,b,c,d,\n", {{"P1", "a", "b", "c", "d", ""}}, {0}, {}},
      // No comma: runs of blanks and tabs separate.
      {"without commas runs of blanks are one", "P1  a\t\tb c d B\n",
       {{"P1", "a", "b", "c", "d", "B"}}, {}, {0}},
      {"fields past the sixth are ignored", "P1,1,2,3,4,B,extra,more\n", {{"P1", "1", "2", "3", "4", "B"}}, {}, {0}},
      {"fields cut to 15 bytes", "ABCDEFGHIJKLMNOPQRS,1,2,3,4,W", {{"ABCDEFGHIJKLMNO", "1", "2", "3", "4", "W"}}, {0}, {}},
      {"another kind is neither", "P1,1,2,3,4,X\nP2,1,2,3,4,w\n",
       {{"P1", "1", "2", "3", "4", "X"}, {"P2", "1", "2", "3", "4", "w"}}, {}, {}},
      {"a line of separators is an empty entry", " , \nP1\n", {{"", "", "", "", "", ""}, {"P1", "", "", "", "", ""}}, {0, 1}, {}},
      {"the text ends at a NUL", std::string("P1\nP2\0P3\n", 9), {{"P1", "", "", "", "", ""}, {"P2", "", "", "", "", ""}}, {0, 1}, {}},
      {"empty text", "", {}, {}, {}},
  };
  for (const Case &c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.count, static_cast<int>(c.entries.size())) << c.name;
    EXPECT_EQ(p.entries, c.entries) << c.name;
    EXPECT_EQ(p.white, c.white) << c.name;
    EXPECT_EQ(p.black, c.black) << c.name;
  }
}

TEST(ListText, StopsAfter8192Entries) {
  std::string text;
  // Even i gives a plate alone (white) and odd i a black line: i = 0 gives "P0" and i = 1 gives
  // "P1,1,2,3,4,B". Every kept entry has a kind, so white plus black must equal the count, and the
  // last kept entry is P8191.
  for (int i = 0; i < 9000; ++i) text += "P" + std::to_string(i) + (i % 2 ? ",1,2,3,4,B\n" : "\n");
  const Parsed p = parse(text);
  EXPECT_EQ(p.count, 8192);
  EXPECT_EQ(p.white.size() + p.black.size(), 8192u);
  EXPECT_EQ(p.entries.back()[0], "P8191");
}

// Each test opens its own simulated camera at its own 127.0.6.x address and drives the library
// through handle_.
class List : public camtest::CameraFixture {};

TEST_F(List, ItemsTravelAsExact135ByteItems) {
  open("127.0.6.40");
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(handle_, "P-12345", "20240101", "20251231", "", "lot 2", "W"), 1);
  auto requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.u32Type, 0x5111u);
  // The size counts the 32-byte header plus the one 135-byte item.
  EXPECT_EQ(requests[0].header.u32Size, 32u + 135u);
  // Item layout as checked here: the plate at 0 with 16 bytes, then the five texts at 16 + 11k. So
  // k = 3 ("lot 2") sits at 49 and k = 4 ("W") at 60, the empty third text leaves 38 zero, and
  // every unused byte stays 0.
  std::vector<uint8_t> item(135, 0);
  memcpy(item.data(), "P-12345", 7);
  memcpy(item.data() + 16, "20240101", 8);
  memcpy(item.data() + 27, "20251231", 8);
  memcpy(item.data() + 49, "lot 2", 5);
  memcpy(item.data() + 60, "W", 1);
  EXPECT_EQ(requests[0].payload, item);

  // Eleven bytes per text: ten characters and a terminator, the most that the length checks in the
  // next test let through.
  char t[5][11];
  EXPECT_EQ(DEZ_EZEDER_WhiteListFindItem_ByNumber(handle_, "P-12345", t[0], t[1], t[2], t[3], t[4]), 1);
  EXPECT_EQ(Fields(t, t + 5), Fields({"20240101", "20251231", "", "lot 2", "W"}));
  requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.u32Type, 0x5117u);
  item.assign(135, 0);
  memcpy(item.data(), "P-12345", 7);
  EXPECT_EQ(requests[0].payload, item);  // the number only

  // A null text is sent empty, not kept: the fourth text, "lot 2", comes back empty after this
  // edit.
  EXPECT_EQ(DEZ_EZEDER_WhiteListEditItem_ByNumber(handle_, "P-12345", "20240101", "20261231", nullptr, nullptr, "B"), 1);
  EXPECT_EQ(DEZ_EZEDER_WhiteListFindItem_ByNumber(handle_, "P-12345", t[0], t[1], t[2], t[3], t[4]), 1);
  EXPECT_EQ(Fields(t, t + 5), Fields({"20240101", "20261231", "", "", "B"}));
  // at(0) is the edit, because the find after it is the second request since the last take.
  EXPECT_EQ(take_requests().at(0).header.u32Type, 0x5115u);

  // The camera's answers decide: a second insert, a missing item.
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(handle_, "P-12345", "", "", "", "", ""), 0);
  // The second delete finds nothing and returns 0, just as the second insert of the same plate
  // did.
  EXPECT_EQ(DEZ_EZEDER_WhiteListDeleteItem_ByNumber(handle_, "P-12345"), 1);
  EXPECT_EQ(DEZ_EZEDER_WhiteListDeleteItem_ByNumber(handle_, "P-12345"), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListFindItem_ByNumber(handle_, "P-12345", t[0], t[1], t[2], t[3], t[4]), 0);
  EXPECT_TRUE(device().list().empty());

  // One white and one black entry: deleting all items removes both kinds.
  device().set_list({{"A1", {"", "", "", "", "W"}}, {"A2", {"", "", "", "", "B"}}});
  EXPECT_EQ(DEZ_EZEDER_WhiteListDelAllItems_ByNumber(handle_), 1);
  EXPECT_TRUE(device().list().empty());
  // A reply of the wrong size to the delete-all command 0x5119 makes the call fail.
  sim_->commands().set_reply(0x5119, ReplyMode::kWrongSize);
  EXPECT_EQ(DEZ_EZEDER_WhiteListDelAllItems_ByNumber(handle_), 0);
}

TEST_F(List, TextsThatDoNotFitAreRefusedBeforeAnyConnection) {
  open("127.0.6.41");
  const std::string plate15(15, 'P'), plate16(16, 'P'), attr10(10, 'a'), attr11(11, 'a');
  // Drops the requests made while opening, so the check below sees only those of the refused
  // calls.
  take_requests();
  // Limits are 15 bytes for the plate and 10 for each text. A 16-byte plate, an 11-byte text in
  // any position (the kind included), a null plate and handle 0 all return 0.
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(handle_, plate16.c_str(), "", "", "", "", "W"), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(handle_, "P1", "", "", attr11.c_str(), "", "W"), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListEditItem_ByNumber(handle_, "P1", "", "", "", "", attr11.c_str()), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListDeleteItem_ByNumber(handle_, plate16.c_str()), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(handle_, nullptr, "", "", "", "", "W"), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(0, "P1", "", "", "", "", "W"), 0);
  EXPECT_TRUE(take_requests().empty());
  EXPECT_TRUE(device().list().empty());
  // The longest texts that fit go through whole.
  EXPECT_EQ(DEZ_EZEDER_WhiteListInsertItem_ByNumber(handle_, plate15.c_str(), attr10.c_str(), "", "", "", "W"), 1);
  ASSERT_EQ(device().list().size(), 1u);
  EXPECT_EQ(device().list()[0].plate, plate15);
  EXPECT_EQ(device().list()[0].attrs[0], attr10);
}

TEST_F(List, CacheCountsAndReadsWhiteAndBlackEntries) {
  open("127.0.6.42");
  device().set_list({{"W1", {"1", "2", "3", "4", "W"}},
                     {"B1", {"1", "2", "3", "4", "B"}},
                     {"W2", {"5", "6", "7", "8", ""}},
                     {"B2", {"1", "2", "3", "4", "B"}}});
  char f[6][16];
  // No cache before the first refresh.
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetItem(handle_, 0, f[0], f[1], f[2], f[3], f[4], f[5]), 0);
  int count = -1;
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetCount(handle_, &count), 1);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(take_requests().at(0).header.u32Type, 0x5105u);
  // W2's empty kind counts as white, so there are two white entries and two black ones.
  EXPECT_EQ(DEZ_EZEDER_GetWhiteCount(handle_, &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(DEZ_EZEDER_GetBlackCount(handle_, &count), 1);
  EXPECT_EQ(count, 2);

  // GetItem indexes all entries in the camera's order, while GetWhiteItem and GetBlackItem index
  // only the entries of their kind: white index 1 is W2, and black index 1 is B2.
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetItem(handle_, 2, f[0], f[1], f[2], f[3], f[4], f[5]), 1);
  EXPECT_EQ(Fields(f, f + 6), Fields({"W2", "5", "6", "7", "8", ""}));
  EXPECT_EQ(DEZ_EZEDER_GetWhiteItem(handle_, 1, f[0], f[1], f[2], f[3], f[4], f[5]), 1);
  EXPECT_EQ(f[0], std::string("W2"));
  EXPECT_EQ(DEZ_EZEDER_GetBlackItem(handle_, 1, f[0], f[1], f[2], f[3], f[4], f[5]), 1);
  EXPECT_EQ(f[0], std::string("B2"));
  // Out of range: index 4 of four entries, -1, and black index 2 of two black entries.
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetItem(handle_, 4, f[0], f[1], f[2], f[3], f[4], f[5]), 0);
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetItem(handle_, -1, f[0], f[1], f[2], f[3], f[4], f[5]), 0);
  EXPECT_EQ(DEZ_EZEDER_GetBlackItem(handle_, 2, f[0], f[1], f[2], f[3], f[4], f[5]), 0);

  // A failed refresh keeps the cache as it was.
  sim_->commands().set_reply(0x5105, ReplyMode::kWrongType);
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetCount(handle_, &count), 0);
  // The count is set to 0 on failure, yet the cached entries stay readable.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DEZ_EZEDER_GetWhiteCount(handle_, &count), 0);
  EXPECT_EQ(DEZ_EZEDER_GetWhiteItem(handle_, 1, f[0], f[1], f[2], f[3], f[4], f[5]), 1);
  EXPECT_EQ(f[0], std::string("W2"));
}

TEST_F(List, DeleteByKindLeavesTheOtherKindAndAnEmptyListEmptiesTheCache) {
  open("127.0.6.43");
  device().set_list({{"W1", {"1", "2", "3", "4", "W"}},
                     {"B1", {"1", "2", "3", "4", "B"}},
                     {"W2", {"5", "6", "7", "8", ""}}});
  // Entries of the other kind stay, in their order.
  EXPECT_EQ(DEZ_EZEDER_DelAllBlackItems(handle_), 1);
  ASSERT_EQ(device().list().size(), 2u);
  EXPECT_EQ(device().list()[0].plate, "W1");
  EXPECT_EQ(device().list()[1].plate, "W2");
  EXPECT_EQ(DEZ_EZEDER_DelAllBlackItems(handle_), 1);  // none left: still 1
  // W2, with its empty kind, goes with the white ones.
  EXPECT_EQ(DEZ_EZEDER_DelAllWhiteItems(handle_), 1);
  EXPECT_TRUE(device().list().empty());

  // The camera now sends no list text: the old entries are gone from the
  // cache too, so no reader reports vehicles the camera no longer has.
  int count = -1;
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetCount(handle_, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DEZ_EZEDER_GetWhiteCount(handle_, &count), 1);
  EXPECT_EQ(count, 0);
  char f[6][16];
  EXPECT_EQ(DEZ_EZEDER_GetWhiteItem(handle_, 0, f[0], f[1], f[2], f[3], f[4], f[5]), 0);

  // Deleting by kind starts by fetching the list text; without an answer to 0x5105, the call
  // returns 0.
  sim_->commands().set_reply(0x5105, ReplyMode::kSilent);
  EXPECT_EQ(DEZ_EZEDER_DelAllWhiteItems(handle_), 0);
}

// A black entry with empty fields stays black: deleting all white entries
// leaves it on the camera.
TEST_F(List, BlackEntryWithEmptyFieldsSurvivesDeletingTheWhiteOnes) {
  open("127.0.6.45");
  // B1 and B2 keep their "B" whatever their other fields hold. W2's empty kind makes it white, so
  // it is deleted with W1.
  device().set_list({{"B1", {"", "2", "", "4", "B"}},
                     {"W1", {"1", "", "3", "", "W"}},
                     {"B2", {"", "", "", "", "B"}},
                     {"W2", {"", "", "", "", ""}}});
  int count = 0;
  EXPECT_EQ(DEZ_EZEDER_GetBlackCount(handle_, &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(DEZ_EZEDER_DelAllWhiteItems(handle_), 1);
  const auto left = device().list();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].plate, "B1");
  EXPECT_EQ(left[1].plate, "B2");
}

// The first delete that fails ends the deletion with 0: a camera that
// refuses or stops answering is not asked once per remaining entry.
TEST_F(List, DeleteAllStopsAtTheFirstFailedDelete) {
  open("127.0.6.46");
  // Counts the single-item delete requests (0x5113) since the last take, and drains them.
  auto deletes = [&] {
    size_t n = 0;
    for (const auto &r : take_requests()) n += r.header.u32Type == 0x5113u ? 1 : 0;
    return n;
  };
  // Refused: listed, but not among the camera's items.
  device().set_list_text("W7,,,,,W\nW8,,,,,W\nW9,,,,,W\n");
  take_requests();
  EXPECT_EQ(DEZ_EZEDER_DelAllWhiteItems(handle_), 0);
  EXPECT_EQ(deletes(), 1u);

  // Unanswered.
  device().set_list_text(std::nullopt);
  device().set_list({{"B1", {"", "", "", "", "B"}}, {"B2", {"", "", "", "", "B"}}, {"B3", {"", "", "", "", "B"}}});
  // With 0x5113 unanswered, one delete goes out, the call returns 0 and all three items stay.
  sim_->commands().set_reply(0x5113, ReplyMode::kSilent);
  EXPECT_EQ(DEZ_EZEDER_DelAllBlackItems(handle_), 0);
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(device().list().size(), 3u);

  // Once the camera answers again, the same call deletes them all.
  sim_->commands().set_reply(0x5113, ReplyMode::kRight);
  // Three deletes, one per black entry.
  EXPECT_EQ(DEZ_EZEDER_DelAllBlackItems(handle_), 1);
  EXPECT_EQ(deletes(), 3u);
  EXPECT_TRUE(device().list().empty());
}

TEST_F(List, ListTextIsReadToAtMostOneMebibyteLessOne) {
  open("127.0.6.44");
  const std::string first = "B1,1,2,3,4,B\n";
  const std::string last = "B2,1,2,3,4,B\n";
  // The last line ends exactly at the bound: it is read.
  std::string text = first + std::string(kListTextMax - first.size() - last.size(), '\n') + last;
  ASSERT_EQ(text.size(), kListTextMax);
  device().set_list_text(text);
  int count = 0;
  EXPECT_EQ(DEZ_EZEDER_GetBlackCount(handle_, &count), 1);
  EXPECT_EQ(count, 2);
  // One more byte before it: the line is cut to "B2,1,2,3,4," and stays
  // white; past the bound nothing is read.
  text = first + std::string(kListTextMax - first.size() - last.size() + 2, '\n') + last;
  device().set_list_text(text);
  EXPECT_EQ(DEZ_EZEDER_GetBlackCount(handle_, &count), 1);
  EXPECT_EQ(count, 1);
  // B1 stays black and the cut B2 counts as white, so both are still entries.
  EXPECT_EQ(DEZ_EZEDER_WhiteListGetCount(handle_, &count), 1);
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace camera_dez_list_test
