// Intrusive doubly linked queues. A queued record starts with a QueueNode;
// the queue (a head and a tail pointer, both null when empty) owns nothing.
//
// Queues inserted by timer are delta lists: each node's timer counts from
// the node before it, so only the head's timer is counted down. Removing a
// node hands its remaining timer on to its successor, so the others keep
// their due times.
#pragma once

#include <cstdint>

struct QueueNode {
  QueueNode *pPrevious;
  QueueNode *pNext;
  uint32_t ulQueueTimer;
  uint32_t ulQueueIdentification;
};

int BF_QueueInsertToTail(QueueNode **head, QueueNode **tail, QueueNode *node);
int BF_QueueInsertByQueueTimer(QueueNode **head, QueueNode **tail, QueueNode *node);
QueueNode *BF_QueueGetFromHead(QueueNode **head, QueueNode **tail);
QueueNode *BF_QueueGetByQueueTimer(QueueNode **head, QueueNode **tail, uint16_t timer);
QueueNode *BF_QueueGetByQueueIdentification(QueueNode **head, QueueNode **tail, uint32_t identification);
QueueNode *BF_QueueFindByQueueIdentification(QueueNode **head, QueueNode **tail, uint32_t identification);
// 0xFFFF when the queue is empty or the head's timer is already 0; else the
// head's timer is lowered by amount (stopping at 0) and the result is 0.
uint16_t BF_QueueSubTheHeadTimer(QueueNode **head, uint32_t amount);
