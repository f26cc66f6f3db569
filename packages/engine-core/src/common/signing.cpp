#include <engine_core/common/signing.hpp>
#include <engine_core/common/text.hpp>

#include <openssl/bn.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace engine_core::signing {

namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // libsodium cannot run on this machine at all
}

// True when 32 bytes are the compressed form of a point on Edwards25519: the y coordinate
// (top bit dropped) gives x^2 = (y^2 - 1) / (d y^2 + 1), which must be a square mod p.
// Small-order points pass here; the strict verify refuses them.
bool decodes_as_point(const unsigned char* bytes) {
  unsigned char be[32];
  for (int i = 0; i < 32; ++i) be[i] = bytes[31 - i];
  be[0] &= 0x7F;
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), t = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !t) return false;
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            // d = -121665 / 121666
            BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
            BN_set_word(t.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) && BN_bin2bn(be, 32, y.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) && BN_one(t.get()) &&
            BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) &&
            BN_mod_mul(w.get(), u.get(), w.get(), p.get(), ctx.get()) &&
            // Euler's criterion: w^((p-1)/2) is 1 for a non-zero square, 0 for zero.
            BN_sub(e.get(), p.get(), t.get()) && BN_rshift1(e.get(), e.get()) &&
            BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  return ok && (BN_is_one(t.get()) || BN_is_zero(t.get()));
}

}  // namespace

std::optional<VerifyingKey> parse_key(std::string_view text) {
  auto bytes = text::decode_base64(text::trim(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  VerifyingKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!decodes_as_point(key.data())) return std::nullopt;
  return key;
}

bool verify_detached(std::string_view sig, std::string_view message, const VerifyingKey& key) {
  ensure_sodium();
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

}  // namespace engine_core::signing
