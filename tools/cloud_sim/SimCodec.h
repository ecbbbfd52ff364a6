// The stand-ins' own codecs, written apart from the service's code so that a
// mistake shared by both cannot pass unseen: DES-ECB with PKCS#5 padding
// (OpenSSL's single-block DES), Base64, MD5 and the storage signature.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

// DES-ECB under the first 8 bytes of key (zero-filled when shorter).
// Encryption pads with PKCS#5; decryption checks and removes the padding and
// returns false on a bad length or padding.
std::string des_ecb_encrypt(const std::string &plain, const std::string &key);
bool des_ecb_decrypt(const std::string &cipher, const std::string &key, std::string &plain);

std::string base64(const std::string &bytes);
bool unbase64(const std::string &text, std::string &bytes);
std::string md5_base64(const std::string &bytes);
std::string hmac_sha1_base64(const std::string &key, const std::string &text);

// The key the service derives per credential request: the UTC second, four
// bytes least significant first, DES-coded under the device key.
std::string request_key(std::uint32_t utc_seconds, const std::string &device_key);

// "YYYYMMDDhhmmss" at UTC+8 back to UTC seconds; false when malformed.
bool parse_request_time(const std::string &text, std::uint32_t &utc_seconds);

// The storage's string to sign for a request: method, Content-MD5,
// Content-Type, Date, the "x-oss-" headers lower-cased and sorted, resource.
std::string storage_string_to_sign(const std::string &method,
                                   const std::vector<std::pair<std::string, std::string>> &headers,
                                   const std::string &resource);

}  // namespace cloudsim
