// Secret holder: see secret_holder.hpp.
#include "node/client/secret_holder.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva::client {
namespace {

// Loads or creates the node's two 32-byte secrets and turns the lease secret into the hashes used
// for renewal and cancellation. from_config sends both files through read_secret, which checks
// length and alphabet before decoding, so the constructor gets raw bytes. The convergence secret
// is kept as it is, while the lease secret is dropped once its two hashes are made.
Bytes random_secret() {
  Bytes out(util::CRYPTO_VAL_SIZE);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so each pass resumes at filled
  // until all 32 are there.
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

void check_secret(const Bytes& secret, std::string_view what) {
  if (secret.size() != util::CRYPTO_VAL_SIZE) {
    throw std::invalid_argument(std::string(what) + " must be 32 bytes, not " +
                                std::to_string(secret.size()));
  }
}

// The secret in private/<name>, made when missing.
Bytes read_secret(const NodeConfig& config, std::string_view name) {
  // make_secret ends its text with a newline, while the check below allows exactly 52 characters,
  // so this relies on getting the text back without it.
  std::string text = config.get_or_create_private_config(name, [] { return make_secret(); });
  const std::string where = "private/" + std::string(name);
  // 52 characters are exactly 32 bytes; anything else is a damaged file.
  if (text.size() != 52 || !util::could_be_base32_encoded(as_bytes_view(text))) {
    throw std::invalid_argument(where + " does not hold a base32 secret of 32 bytes");
  }
  Bytes secret = util::a2b(as_bytes_view(text));
  check_secret(secret, where);
  return secret;
}

}  // namespace

std::string make_secret() { return to_text(util::b2a(random_secret())) + "\n"; }

SecretHolder::SecretHolder(Bytes lease_secret, Bytes convergence_secret)
    : convergence_secret_(std::move(convergence_secret)) {
  check_secret(lease_secret, "lease secret");
  // Checks the member, because the parameter was already moved from in the initializer list.
  check_secret(convergence_secret_, "convergence secret");
  renewal_secret_ = util::my_renewal_secret_hash(lease_secret);
  cancel_secret_ = util::my_cancel_secret_hash(lease_secret);
}

std::shared_ptr<SecretHolder> SecretHolder::from_config(const NodeConfig& config) {
  Bytes lease = read_secret(config, LEASE_SECRET_FILE);
  Bytes convergence = read_secret(config, CONVERGENCE_SECRET_FILE);
  return std::make_shared<SecretHolder>(std::move(lease), std::move(convergence));
}

}  // namespace merva::client
