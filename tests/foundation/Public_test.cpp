/*
 * Tests the helpers that parse hex and dotted IPv4 text, detect GBK lead bytes and build paths
 * from the program's own directory, and also tests the intrusive doubly linked queue. The queue
 * tests embed a QueueNode in each Item and pass the head and tail by address, so each call can
 * relink both ends. Order walks the list forward, checks every back link, and reports
 * identification:timer pairs. The timer test relies on the delta-list rule that each node's timer
 * counts from the node before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BfPublic.h"
#include "BfQueue.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace foundation_Public_test {

inline namespace local {

TEST(Public, HexTexts) {
  struct Case {
    const char *text;
    uint32_t value;
  } cases[] = {{" ,0x1f", 31},       {"0x", 0},          {"12", 0},   {"0x1g2", 1},
               {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0x0000001f", 31}, {"31", 0},   {"0XaBc", 0xABC},
               {"0x123456789", 0x23456789u}, {"", 0}};
  // These cases require a "0x" or "0X" prefix ("12" and "31" give 0), stop at the first non-hex
  // digit ("0x1g2" gives 1) and keep only the low 32 bits ("0x123456789" gives 0x23456789).
  for (const Case &c : cases) EXPECT_EQ(BF_ChangeHexStringToInt(c.text), c.value) << c.text;
  // This function reads at most the given count of characters and at most eight digits, and a
  // non-hex character counts as zero: "1A0z" gives 0x1A00.
  EXPECT_EQ(BF_TranslateHexStrongToValue("1A0z", 4), 0x1A00u);
  EXPECT_EQ(BF_TranslateHexStrongToValue("123456789", 20), 0x12345678u);
  EXPECT_EQ(BF_TranslateHexStrongToValue("ff", 1), 0xFu);
}

TEST(Public, IpTexts) {
  struct Case {
    const char *text;
    uint8_t strict, edge;
    uint32_t value;
  } cases[] = {
      {"192.168.1.221", 1, 1, 0xC0A801DDu}, {"192.168.1.0", 0, 1, 0xC0A80100u},
      {"192.168.1.255", 0, 1, 0xC0A801FFu}, {"192.168..1", 0, 0, 0},
      {"192.168.1.", 0, 0, 0},              {"192.168.1", 0, 0, 0},
      {"1.2.3.4.5", 0, 0, 0},               {"256.1.1.1", 0, 0, 0},
      {"1.1.1.256", 0, 0, 0},               {"a.b.c.d", 0, 0, 0},
      {"", 0, 0, 0},                        {".1.1.1", 0, 0, 0},
      {"1.2.3.0004", 0, 0, 0},
  };
  // Mode 0 rejects a last octet of 0 or 255, while mode 1 accepts both. Translation packs the
  // first octet into the high byte, so 192 becomes 0xC0 in 0xC0A801DD, and it returns 0 for text
  // that is invalid in both modes.
  for (const Case &c : cases) {
    EXPECT_EQ(BF_IpIsValid(c.text, 0), c.strict) << c.text;
    EXPECT_EQ(BF_IpIsValid(c.text, 1), c.edge) << c.text;
    EXPECT_EQ(BF_TranslateIpAddressToInt(c.text), c.value) << c.text;
  }
}

TEST(Public, GbkLeadByte) {
  const char text[] = "A\xD5\xCF" "B\xB0";
  // This function returns 0 for an ASCII byte, 1 for a lead byte and 2 for the byte after a lead.
  EXPECT_EQ(BF_CurrentCharIsFirstChenise(text, 0), 0);
  EXPECT_EQ(BF_CurrentCharIsFirstChenise(text, 1), 1);
  EXPECT_EQ(BF_CurrentCharIsFirstChenise(text, 2), 2);
  EXPECT_EQ(BF_CurrentCharIsFirstChenise(text, 3), 0);
  EXPECT_EQ(BF_CurrentCharIsFirstChenise(text, 4), 2);  // a lone byte above 0xA0
}

TEST(Public, OwnDirectory) {
  char path[128];
  BF_GetCurrentPath(path);
  ASSERT_GT(strlen(path), 0u);
  EXPECT_EQ(path[strlen(path) - 1], '/');
  BF_GetCurrentPathAndName(path, "x.txt");
  EXPECT_EQ(std::string(path).substr(strlen(path) - 6), "/x.txt");
}

struct Item {
  QueueNode node;
  int payload;
};

// Walks the queue both ways and checks the links agree.
std::string Order(QueueNode *head, QueueNode *tail) {
  std::string forward, backward;
  QueueNode *last = nullptr;
  for (QueueNode *n = head; n != nullptr; last = n, n = n->pNext) {
    EXPECT_EQ(n->pPrevious, last);
    forward += std::to_string(n->ulQueueIdentification) + ":" + std::to_string(n->ulQueueTimer) + " ";
  }
  EXPECT_EQ(last, tail);
  return forward;
}

TEST(Queue, FifoAndIdentification) {
  // Zero-initialising the items gives every node a timer of 0 and null links before it is queued.
  Item items[4] = {};
  QueueNode *head = nullptr, *tail = nullptr;
  EXPECT_EQ(BF_QueueGetFromHead(&head, &tail), nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    items[i].node.ulQueueIdentification = i + 1;
    BF_QueueInsertToTail(&head, &tail, &items[i].node);
  }
  EXPECT_EQ(Order(head, tail), "1:0 2:0 3:0 4:0 ");
  // Find leaves the node linked, while Get unlinks it; an identification that is not present
  // returns nullptr.
  EXPECT_EQ(BF_QueueFindByQueueIdentification(&head, &tail, 3), &items[2].node);
  EXPECT_EQ(Order(head, tail), "1:0 2:0 3:0 4:0 ");
  EXPECT_EQ(BF_QueueGetByQueueIdentification(&head, &tail, 4), &items[3].node);
  EXPECT_EQ(BF_QueueGetByQueueIdentification(&head, &tail, 1), &items[0].node);
  EXPECT_EQ(BF_QueueGetByQueueIdentification(&head, &tail, 9), nullptr);
  EXPECT_EQ(Order(head, tail), "2:0 3:0 ");
  EXPECT_EQ(BF_QueueGetFromHead(&head, &tail), &items[1].node);
  EXPECT_EQ(BF_QueueGetFromHead(&head, &tail), &items[2].node);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(tail, nullptr);
}

TEST(Queue, TimerOrderedDeltaList) {
  Item items[4] = {};
  const uint32_t due[4] = {30, 10, 50, 10};
  QueueNode *head = nullptr, *tail = nullptr;
  for (uint32_t i = 0; i < 4; ++i) {
    items[i].node.ulQueueIdentification = i + 1;
    items[i].node.ulQueueTimer = due[i];
    // Node 4 is due at the same time as node 2, so it goes after node 2 with a delta of 0.
    BF_QueueInsertByQueueTimer(&head, &tail, &items[i].node);
  }
  // Due at 10, 10, 30, 50: each timer counts from the node before it.
  EXPECT_EQ(Order(head, tail), "2:10 4:0 1:20 3:20 ");
  // Each call returns 0 and clamps the head's delta at zero. It returns 0xFFFF once that delta is
  // already 0, or when the list is empty.
  EXPECT_EQ(BF_QueueSubTheHeadTimer(&head, 4), 0);
  EXPECT_EQ(BF_QueueSubTheHeadTimer(&head, 100), 0);
  EXPECT_EQ(BF_QueueSubTheHeadTimer(&head, 1), 0xFFFF);  // head already 0
  // Removing node 1 adds its delta of 20 to node 3's delta, so 20 + 20 = 40.
  EXPECT_EQ(BF_QueueGetByQueueTimer(&head, &tail, 20), &items[0].node);
  EXPECT_EQ(Order(head, tail), "2:0 4:0 3:40 ");  // 3 keeps its due time
  EXPECT_EQ(BF_QueueGetByQueueTimer(&head, &tail, 7), nullptr);
  QueueNode *empty = nullptr;
  EXPECT_EQ(BF_QueueSubTheHeadTimer(&empty, 1), 0xFFFF);
}

}  // namespace
}  // namespace foundation_Public_test
