// The log texts of the event channel as the GBK bytes they are in the
// camera's log, each with its reading. Written as escapes rather than
// compiled with a GBK execution character set, so that every compiler
// (clang for the fuzz build included) yields the same bytes.
#include "evtp_texts.h"

namespace jux::camera::evtp_text {
extern const char kLogSource[] = "evtp.c";
// "1.离线，原因：心跳包检测失败。"
extern const char kTextHeartbeatLost[] = "1.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xD0\xC4\xCC\xF8\xB0\xFC\xBC\xEC\xB2\xE2\xCA\xA7\xB0\xDC\xA1\xA3";
// "2.离线，原因：网络异常"
extern const char kTextLeadFailed[] = "2.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3";
// "3.离线，原因：网络异常"
extern const char kTextFramedHeaderFailed[] = "3.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3";
// "4.离线，原因：网络异常"
extern const char kTextFragmentFailed[] = "4.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3";
// "5.离线，原因：网络异常"
extern const char kTextPlainHeaderFailed[] = "5.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3";
// "6.离线，原因：网络异常"
extern const char kTextPayloadFailed[] = "6.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3";
// "7.离线，原因：接收不完全"
extern const char kTextPayloadIncomplete[] = "7.\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xBD\xD3\xCA\xD5\xB2\xBB\xCD\xEA\xC8\xAB";
extern const char kTextFramedLimits[] = "a.(header.u32Type > 0x2100) || (header.u32Size > 1500)";
extern const char kTextNotFirst[] = "b.!first";
// "c.回复包错误"
extern const char kTextBadTail[] = "c.\xBB\xD8\xB8\xB4\xB0\xFC\xB4\xED\xCE\xF3";
// "离线，原因：密码验证错误。"
extern const char kTextPasswordRejected[] = "\xC0\xEB\xCF\xDF\xA3\xAC\xD4\xAD\xD2\xF2\xA3\xBA\xC3\xDC\xC2\xEB\xD1\xE9\xD6\xA4\xB4\xED\xCE\xF3\xA1\xA3";
// "接收到数据"
extern const char kTextReceived[] = "\xBD\xD3\xCA\xD5\xB5\xBD\xCA\xFD\xBE\xDD";
// "进入回调"
extern const char kTextCallback[] = "\xBD\xF8\xC8\xEB\xBB\xD8\xB5\xF7";
}  // namespace jux::camera::evtp_text
