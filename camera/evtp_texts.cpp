// exec-charset: GBK — the log texts below are GBK bytes in the camera's log.
#include "evtp_texts.h"

namespace jux::camera::evtp_text {
extern const char kLogSource[] = "evtp.c";
extern const char kTextHeartbeatLost[] = "1.离线，原因：心跳包检测失败。";
extern const char kTextLeadFailed[] = "2.离线，原因：网络异常";
extern const char kTextFramedHeaderFailed[] = "3.离线，原因：网络异常";
extern const char kTextFragmentFailed[] = "4.离线，原因：网络异常";
extern const char kTextPlainHeaderFailed[] = "5.离线，原因：网络异常";
extern const char kTextPayloadFailed[] = "6.离线，原因：网络异常";
extern const char kTextPayloadIncomplete[] = "7.离线，原因：接收不完全";
extern const char kTextFramedLimits[] = "a.(header.u32Type > 0x2100) || (header.u32Size > 1500)";
extern const char kTextNotFirst[] = "b.!first";
extern const char kTextBadTail[] = "c.回复包错误";
extern const char kTextPasswordRejected[] = "离线，原因：密码验证错误。";
extern const char kTextReceived[] = "接收到数据";
extern const char kTextCallback[] = "进入回调";
}  // namespace jux::camera::evtp_text
