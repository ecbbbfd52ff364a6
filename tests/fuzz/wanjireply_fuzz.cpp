// Feeds arbitrary bytes to the WanJi ETC unit's reply readers, as the unit's
// HTTP reply body (at most kWanJiReplyLimit bytes reach them in the driver):
// every outcome must be one of the four, the place where parsing stopped
// must lie inside the body, the texts handed on stay terminated inside
// their fields, and the amount is read only from a success that carries it
// as a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "JuxETCWanJi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so the sanitizer sees the first byte past it.
  std::vector<char> body(data, data + size);
  const char *text = body.empty() ? "" : body.data();

  const WanJiReadReply read = WanJi_ParseReadReply(text, body.size());
  if (read.errorAt > body.size()) abort();
  if (memchr(read.code, 0, sizeof read.code) == nullptr) abort();
  if (read.outcome != WanJiOutcome::kOk && (read.plate[0] != 0 || read.balance != 0)) abort();
  if (read.plateColor > 9 || read.plateType > 9) abort();

  const WanJiDeductReply deduct = WanJi_ParseDeductReply(text, body.size());
  if (deduct.errorAt > body.size()) abort();
  if (deduct.outcome != read.outcome) abort();
  if (deduct.deductInfo[sizeof deduct.deductInfo - 1] != 0) abort();
  if (deduct.outcome != WanJiOutcome::kOk && deduct.deductInfo[0] != 0) abort();
  if (deduct.outcome != WanJiOutcome::kOk && deduct.hasTransAmount) abort();
  if (!deduct.hasTransAmount && deduct.transAmount != 0) abort();
  return 0;
}
