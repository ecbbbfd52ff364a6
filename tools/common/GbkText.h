// GBK <-> UTF-8 for stand-ins and tests: the devices show, speak and store
// GBK bytes, while test sources and stand-in consoles are UTF-8. glibc iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standin {

// The GBK bytes of a UTF-8 text; nothing when a character has no GBK form
// or the input is not UTF-8.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);
// The UTF-8 text of GBK bytes; nothing when the bytes are not valid GBK.
std::optional<std::string> GbkToUtf8(std::string_view gbk);

}  // namespace standin
