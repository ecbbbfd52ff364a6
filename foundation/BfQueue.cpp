/*
 * Keeps intrusive doubly linked queues whose head and tail pointers the caller owns. Nodes go in
 * at the tail or by timer, and come out from the head, by timer value or by identification. Every
 * removal goes through Unlink, which keeps a timer-ordered queue's deltas consistent.
 */
#include "BfQueue.h"

namespace {

void Unlink(QueueNode **head, QueueNode **tail, QueueNode *node) {
  // This happens before relinking so that the successor inherits this node's delta. For example,
  // removing the 5 from deltas 5,3 leaves 8, and the successor keeps its due time.
  if (node->pNext != nullptr) node->pNext->ulQueueTimer += node->ulQueueTimer;
  if (node->pPrevious != nullptr) {
    node->pPrevious->pNext = node->pNext;
  } else {
    *head = node->pNext;
  }
  if (node->pNext != nullptr) {
    node->pNext->pPrevious = node->pPrevious;
  } else {
    *tail = node->pPrevious;
  }
  node->pPrevious = nullptr;
  node->pNext = nullptr;
}

}  // namespace

int BF_QueueInsertToTail(QueueNode **head, QueueNode **tail, QueueNode *node) {
  node->pPrevious = *tail;
  node->pNext = nullptr;
  if (*tail != nullptr) {
    (*tail)->pNext = node;
  } else {
    *head = node;
  }
  *tail = node;
  return 0;
}

int BF_QueueInsertByQueueTimer(QueueNode **head, QueueNode **tail, QueueNode *node) {
  QueueNode *at = *head;
  // Walks past the nodes due no later than the new one, so ties go after, and turns the new node's
  // timer into a delta. Inserting 6 into deltas 5,3 stops at the 3 with 1 left.
  while (at != nullptr && at->ulQueueTimer <= node->ulQueueTimer) {
    node->ulQueueTimer -= at->ulQueueTimer;
    at = at->pNext;
  }
  if (at == nullptr) return BF_QueueInsertToTail(head, tail, node);
  // The node it lands before now counts from the new node: 3 becomes 2, which gives 5,1,2.
  at->ulQueueTimer -= node->ulQueueTimer;
  node->pNext = at;
  node->pPrevious = at->pPrevious;
  if (at->pPrevious != nullptr) {
    at->pPrevious->pNext = node;
  } else {
    *head = node;
  }
  at->pPrevious = node;
  return 0;
}

QueueNode *BF_QueueGetFromHead(QueueNode **head, QueueNode **tail) {
  QueueNode *node = *head;
  if (node != nullptr) Unlink(head, tail, node);
  return node;
}

QueueNode *BF_QueueGetByQueueTimer(QueueNode **head, QueueNode **tail, uint16_t timer) {
  for (QueueNode *n = *head; n != nullptr; n = n->pNext) {
    // Compares the stored delta, not the absolute due time.
    if (n->ulQueueTimer == timer) {
      Unlink(head, tail, n);
      return n;
    }
  }
  return nullptr;
}

QueueNode *BF_QueueFindByQueueIdentification(QueueNode **head, QueueNode **, uint32_t identification) {
  for (QueueNode *n = *head; n != nullptr; n = n->pNext) {
    if (n->ulQueueIdentification == identification) return n;
  }
  return nullptr;
}

QueueNode *BF_QueueGetByQueueIdentification(QueueNode **head, QueueNode **tail, uint32_t identification) {
  QueueNode *n = BF_QueueFindByQueueIdentification(head, tail, identification);
  if (n != nullptr) Unlink(head, tail, n);
  return n;
}

uint16_t BF_QueueSubTheHeadTimer(QueueNode **head, uint32_t amount) {
  QueueNode *h = *head;
  if (h == nullptr || h->ulQueueTimer == 0) return 0xFFFF;
  h->ulQueueTimer = h->ulQueueTimer > amount ? h->ulQueueTimer - amount : 0;
  return 0;
}
