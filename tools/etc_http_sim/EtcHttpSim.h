// A stand-in for the WanJi ETC unit: POST "/box/services" with a JSON body
// ("sType" "9003" reads the on-board unit, "9001" deducts). Every request is
// recorded; each one takes the next scripted answer (the default answer once
// the script is empty).
//
// The unit charges a card once per transaction: a deduction whose answer
// says success is charged when the request arrives (before any delay), and
// a later deduction request with the same "paySerialNo" is a repeat of it:
// it gets the first answer at once and charges nothing. A refused
// transaction may be tried again. With an on-board unit named
// (SetOnBoardUnit) a deduction for another plate finds no unit to charge:
// it is refused at once, whatever the script says.
//
// ChargeEveryRequest(true) makes a unit that keeps no transactions: every
// deduction request takes its answer from the script and each success is a
// charge of its own, a repeated paySerialNo's too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HttpStandIn.h"
#include "MessageLog.h"

namespace etcsim {

struct UnitRequest {
  std::string method;
  std::string path;
  std::string contentType;  // the Content-Type header as sent
  std::string body;         // as sent, byte for byte
  std::string sType;        // the body's "sType" ("" when not readable)
};

struct UnitAnswer {
  int status = 200;
  std::string body;
  int delayMs = 0;  // wait this long before answering (cut short by stop())
};

// Answers as the unit gives them (texts in UTF-8).
// A read that found the on-board unit.
UnitAnswer ReadOk(const std::string &plateUtf8, const std::string &colour, const std::string &vehicleType,
                  const std::string &balance);
// A deduction that went through: every field of the unit's deduction reply.
struct Deduction {
  std::string paySerialNo = "P0010120240305070809";
  int transAmount = 350;
  std::string cardChipNo = "C1";
  std::string terminalId = "T1";
  std::string psamId = "PS1";
  std::string cardSerialNo = "CS1";
  std::string psamSerialNo = "PN1";
  std::string cardRnd = "R1";
  std::string tac = "TAC1";
  std::string cardNetNo = "4401";
  int transBeforeBalance = 1234;
  int balance = 884;
  std::string transType = "09";
  std::string cardType = "22";
  std::string deviceType = "1";
  std::string deviceNo = "D1";
  std::string obuId = "OBU1";
  std::string vehicleType = "1";
  std::string algorithmType = "1";
  std::string issuerIdentifier = "I1";
  std::string serialNumber = "S1";
};
UnitAnswer DeductOk(const Deduction &d = {});
// rCode "0001": the unit refuses.
UnitAnswer Refused();
// A JSON object without "rCode".
UnitAnswer NoCode();
// A body that is not JSON.
UnitAnswer NotJson();
// A success reply padded past 766 bytes.
UnitAnswer Oversize();
// Any answer with a "pad" field that makes its body `bytes` long at least.
UnitAnswer Padded(UnitAnswer answer, size_t bytes);
// Any answer, late by ms.
UnitAnswer Late(UnitAnswer answer, int ms);

class EtcHttpSim : public cloudsim::HttpStandIn {
 public:
  EtcHttpSim(std::string address, std::uint16_t port);
  ~EtcHttpSim() override;

  // Answers for the next requests, in order.
  void Script(UnitAnswer answer);
  // The answer once the script is empty (a refusal at first).
  void SetDefault(UnitAnswer answer);
  // Ends every running delay at once and skips later ones until the
  // stand-in stops (Shutdown does this first, so no answer holds it up).
  void Release();
  // Ends every delay, then stops listening.
  void Shutdown();

  const standin::MessageLog<UnitRequest> &requests() const { return requests_; }
  // Requests whose sType is `sType`.
  size_t Count(const std::string &sType) const;
  // Cards charged: transactions answered with success, repeats not counted
  // (unless every request is charged).
  size_t Charges() const;
  // Each of them: the transaction, the plate (UTF-8) and amount (fen) the
  // deduction request named, in the order they were charged.
  struct Charge {
    std::string paySerialNo;
    std::string plateUtf8;
    int amountFen = 0;
  };
  std::vector<Charge> ChargedTransactions() const;
  // The on-board unit in the unit's range, by its plate (UTF-8): only a
  // deduction for it can be charged. Empty (the default): any plate.
  void SetOnBoardUnit(std::string plateUtf8);
  // Every deduction request charged anew, its paySerialNo not looked up
  // (off by default: a repeat gets the transaction's first answer).
  void ChargeEveryRequest(bool on);
  // Called on the request's thread when a deduction request has arrived,
  // before it is answered (nullptr: none).
  void OnDeductionRequest(std::function<void()> hook);

  cloudsim::HttpReply handle(const cloudsim::HttpRequest &request) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::deque<UnitAnswer> script_;
  UnitAnswer default_;
  std::string onBoardUnit_;
  std::function<void()> onDeduction_;
  bool chargeEveryRequest_ = false;
  struct Charged {
    std::string body;  // the answer
    Charge charge;
  };
  std::map<std::string, Charged> charged_;  // by paySerialNo
  std::vector<Charge> charges_;             // in the order they were made
  standin::MessageLog<UnitRequest> requests_;
};

}  // namespace etcsim
