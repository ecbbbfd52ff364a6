// The camera's configuration, device and list commands as the stand-in
// answers them: the camera's own state (configuration blocks, device id,
// user data, input levels, picture, clip requests, its white and black
// list) and the exact replies, built with the stand-in's own little-endian
// codec from the camera's description.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace camsim {

// Request codes the stand-in answers here.
namespace code {
inline constexpr uint32_t kGetOsd = 0x5055, kSetOsd = 0x5053;
inline constexpr uint32_t kGetVdc = 0x4305, kSetVdc = 0x4304;
inline constexpr uint32_t kGetExposure = 0x5011, kSetExposure = 0x5009;
inline constexpr uint32_t kGetAReg = 0x5087, kSetAReg = 0x5085;
inline constexpr uint32_t kGetPhyChn = 0x5069, kSetPhyChn = 0x5067;
inline constexpr uint32_t kGetLight = 0x5135, kSetLight = 0x5133;
inline constexpr uint32_t kGetListParam = 0x5097, kSetListParam = 0x5095;
inline constexpr uint32_t kDefaults = 0x5029;
inline constexpr uint32_t kCapture = 0x1033;
inline constexpr uint32_t kBroadcast = 0x1039;
inline constexpr uint32_t kDevId = 0x5093;
inline constexpr uint32_t kWriteUser = 0x5099, kReadUser = 0x5101;
inline constexpr uint32_t kIoState = 0x1045;
inline constexpr uint32_t kOffLine = 0x1057;
inline constexpr uint32_t kListInsert = 0x5111, kListDelete = 0x5113, kListEdit = 0x5115,
                          kListFind = 0x5117, kListDeleteAll = 0x5119, kListAll = 0x5105;
inline constexpr uint32_t kTrigger = 0x1005;
}  // namespace code

// The camera's reply code of a request: the request's hexadecimal digits
// read as a decimal number, plus one, written back as hexadecimal digits.
uint32_t reply_code_of(uint32_t request);
// Little-endian header: size, type, result, then 20 zero bytes.
std::vector<uint8_t> reply_header(uint32_t size, uint32_t type, uint32_t result);
// The offline-state answer: the header with size 32 and 36 bytes whose first
// word is the state.
std::vector<uint8_t> offline_state_reply(uint32_t state);

struct ListItem {
  std::string plate;
  std::array<std::string, 5> attrs;  // the last is the kind, "W" or "B"
};

struct ClipRequest {
  std::string name;    // the text at 0 (up to its terminator)
  uint32_t position;   // the word at 128
  size_t payload_size;
};

class DeviceState {
 public:
  DeviceState();

  // The whole reply to a request that belongs here (result: the word the
  // test chose for block commands); nothing for any other request.
  std::optional<std::vector<uint8_t>> answer(uint32_t type, const std::vector<uint8_t> &payload,
                                             uint32_t result);

  // The block a get request returns (by its get code), and its size.
  std::vector<uint8_t> block(uint32_t get_code) const;
  void set_block(uint32_t get_code, std::vector<uint8_t> bytes);
  static size_t block_size(uint32_t get_code);

  void set_device_id(std::string id);          // up to 64 bytes
  void set_picture(std::vector<uint8_t> bytes);
  void set_io_body(std::vector<uint8_t> body);  // the reply body of the input query
  void set_user_data(std::string data);
  std::string user_data() const;
  std::vector<ClipRequest> clips() const;
  int defaults_count() const;
  // Answer the capture trigger 0x1005 with 0x1006 (the camera's trigger
  // with wait); off by default, as plain triggers expect no answer.
  void answer_trigger(bool on);

  std::vector<ListItem> list() const;
  void set_list(std::vector<ListItem> items);
  // Replaces the list text the list request returns (raw, as given).
  void set_list_text(std::optional<std::string> text);

 private:
  std::string list_text_locked() const;

  mutable std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks_;
  std::string device_id_ = "CAMERA-STANDIN-0001";
  std::vector<uint8_t> picture_;
  // All four inputs idle: no vehicle on a loop, the button not pressed.
  std::vector<uint8_t> io_body_ = {1, 1, 1, 1};
  std::string user_data_;
  std::vector<ClipRequest> clips_;
  int defaults_ = 0;
  bool answer_trigger_ = false;
  std::vector<ListItem> list_;
  std::optional<std::string> list_text_;
};

}  // namespace camsim
