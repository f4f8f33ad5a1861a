#pragma once
// Basic auth against the bcrypt hashes of the web configuration. bcrypt is
// slow on purpose, so a pair of user and password once verified is kept, as
// a keyed hash (never the password itself), and a scraper's next request
// costs a hash instead of bcrypt. Every comparison takes the same time
// whatever the bytes, and an unknown user pays one bcrypt as a known one
// does, so the time of an answer does not tell users apart. The caller
// bounds how many bcrypt checks run at once.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shaperstat::web {

// The realm the answer 401 names.
inline constexpr std::string_view kAuthRealm = "shaperstat";

// Bcrypt hashes of random passwords that no password matches, one for each
// cost, each made once for the process (a full bcrypt) when first asked for.
class DecoyHashes {
 public:
  std::string At(unsigned long cost);

 private:
  std::mutex mu_;
  std::map<unsigned long, std::string> hashes_;
};

// The highest cost among the hashes (at least bcrypt's lowest, 4).
unsigned long HighestCost(const std::map<std::string, std::string>& users);

class BasicAuth {
 public:
  // `users`: user name to bcrypt hash, checked to be bcrypt by the parser.
  // An unknown user is checked against the decoy of the users' highest cost.
  BasicAuth(std::map<std::string, std::string> users, std::shared_ptr<DecoyHashes> decoys);

  // Whether the value of an Authorization header names a user and that
  // user's password; may cost a bcrypt check.
  bool Allows(std::string_view authorization);
  // Whether the value of an Authorization header holds a pair of user and
  // password verified before: a hash, never a bcrypt check.
  bool Remembers(std::string_view authorization);
  // Whether the password is the user's; neither may hold a NUL.
  bool Verify(const std::string& user, const std::string& password);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest Keyed(const std::string& user, const std::string& password) const;
  bool Remembered(const std::string& user, const Digest& digest);
  bool Bcrypt(const std::string& password, const std::string& hash) const;

  std::map<std::string, std::string> users_;
  std::array<unsigned char, 32> key_{};  // random, for this process only
  std::shared_ptr<DecoyHashes> decoys_;  // for the users that do not exist
  unsigned long cost_;
  std::mutex mu_;
  std::map<std::string, Digest> verified_;  // user: keyed hash of the verified password
};

// "Basic <base64 of user:password>" split into user and password.
bool SplitBasicCredentials(std::string_view authorization, std::string& user,
                           std::string& password);

}  // namespace shaperstat::web
