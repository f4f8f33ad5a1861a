/*
 * Checks HTTP Basic credentials against bcrypt hashes and remembers the ones that passed, so a
 * repeat costs one HMAC instead of a bcrypt run. Verify tries the memory first, then bcrypt, and
 * stores a keyed digest for the user on success. An unknown user's password is hashed against a
 * decoy of the highest cost among the users, so that the refusal also takes a bcrypt run.
 * Remembers asks the memory alone.
 */
#include "web/basic_auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace shaperstat::web {
namespace {

constexpr std::string_view kScheme = "Basic ";

// A bcrypt hash of a random password, that no password given matches.
std::string DecoyHash(unsigned long cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt.data(), salt.size())) return {};
  std::array<unsigned char, 16> random{};
  RAND_bytes(random.data(), random.size());
  std::string password;
  // Maps each byte to a letter from a to z, so the password holds no NUL, at which crypt would
  // stop.
  for (unsigned char c : random) password += static_cast<char>('a' + c % 26);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt.data(), data.get(), sizeof(crypt_data));
  return hash && hash[0] != '*' ? std::string(hash) : std::string();
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string DecoyHashes::At(unsigned long cost) {
  // The lock is held while a missing decoy is made, so one cost is not hashed twice at once. A
  // failed attempt leaves the entry empty, and the next call tries again.
  std::lock_guard lock(mu_);
  std::string& hash = hashes_[cost];
  if (hash.empty()) hash = DecoyHash(cost);
  return hash;
}

unsigned long HighestCost(const std::map<std::string, std::string>& users) {
  unsigned long cost = 4;
  for (const auto& [user, hash] : users) {
    // In a hash that begins $2b$12$, characters 4 and 5 are 12. stoul throws when no number stands
    // there, and substr when the hash is shorter than 4, so the hashes must be well formed.
    cost = std::max<unsigned long>(cost, std::stoul(hash.substr(4, 2)));
  }
  return cost;
}

bool SplitBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password) {
  if (authorization.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {  // the scheme ignores case
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return false;
    }
  }
  std::string_view encoded = authorization.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  if (encoded.empty() || encoded.size() % 4 != 0) return false;
  // Four characters give three bytes; the room must be there before EVP_DecodeBlock writes.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                   reinterpret_cast<const unsigned char*>(encoded.data()),
                                   static_cast<int>(encoded.size()));
  if (size < 0) return false;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  const std::size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with('=') ? 1 : 0;
  // YTo= decodes to a count of 3; less 1 for the padding, that leaves the 2 bytes of "a:", which
  // is user a with an empty password.
  decoded.resize(static_cast<std::size_t>(size) - padding);
  // The first colon splits, so the password may hold colons: a:b:c is user a, password b:c.
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, std::shared_ptr<DecoyHashes> decoys)
    : users_(std::move(users)), decoys_(std::move(decoys)), cost_(HighestCost(users_)) {
  RAND_bytes(key_.data(), key_.size());
}

bool BasicAuth::Allows(std::string_view authorization) {
  std::string user;
  std::string password;
  if (!SplitBasicCredentials(authorization, user, password)) return false;
  return Verify(user, password);
}

bool BasicAuth::Remembers(std::string_view authorization) {
  std::string user;
  std::string password;
  if (!SplitBasicCredentials(authorization, user, password)) return false;
  const bool remembered =
      password.find('\0') == std::string::npos && Remembered(user, Keyed(user, password));
  OPENSSL_cleanse(password.data(), password.size());
  return remembered;
}

bool BasicAuth::Remembered(const std::string& user, const Digest& digest) {
  std::lock_guard lock(mu_);
  const auto it = verified_.find(user);
  return it != verified_.end() &&
         CRYPTO_memcmp(it->second.data(), digest.data(), digest.size()) == 0;
}

bool BasicAuth::Verify(const std::string& user, const std::string& password) {
  // crypt reads C strings: a NUL would cut the password short.
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return false;
  }
  const Digest digest = Keyed(user, password);
  if (Remembered(user, digest)) return true;
  const auto known = users_.find(user);
  const bool right = Bcrypt(password, known != users_.end() ? known->second : decoys_->At(cost_));
  // Tested after the hashing, so an unknown user does not return early; even a match with the
  // decoy lets nobody in.
  if (!right || known == users_.end()) return false;
  std::lock_guard lock(mu_);
  verified_[user] = digest;
  return true;
}

BasicAuth::Digest BasicAuth::Keyed(const std::string& user, const std::string& password) const {
  // The user, a separator that neither holds (Verify refuses NUL), and the password.
  std::string message = user;
  message += '\0';
  message += password;
  Digest digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &size);
  OPENSSL_cleanse(message.data(), message.size());
  return digest;
}

bool BasicAuth::Bcrypt(const std::string& password, const std::string& hash) const {
  if (hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  // crypt_rn reads the salt and cost from the stored hash, so the right password gives the same
  // text again. Failure shows as null or as a text that starts with an asterisk.
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  const bool same = computed && computed[0] != '*' && SameBytes(computed, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same;
}

}  // namespace shaperstat::web
