#include "config_sync/kdf.h"

#include <argon2.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>

#include "text/base64.h"
#include "text/random.h"

namespace config_sync::crypto {

KdfParameters default_kdf() {
  std::array<uint8_t, kDefaultSaltBytes> salt{};
  if (auto st = text::secure_random_bytes(salt); !st) {
    spdlog::critical("cannot make a vault salt: {}", st.error().message);
    std::abort();
  }
  return {.algorithm = std::string(kKdfAlgorithm),
          .memory_kib = kDefaultMemoryKib,
          .iterations = kDefaultIterations,
          .parallelism = kDefaultParallelism,
          .salt = text::base64_encode(salt)};
}

Result<std::string> validate_kdf_parameters(const KdfParameters& params) {
  if (params.algorithm != kKdfAlgorithm) {
    return fail("CONFIG_SYNC_UNSUPPORTED", "vault KDF is not Argon2id");
  }
  if (params.memory_kib < kMinMemoryKib || params.memory_kib > kMaxMemoryKib ||
      params.iterations < kMinIterations || params.iterations > kMaxIterations ||
      params.parallelism < kMinParallelism || params.parallelism > kMaxParallelism) {
    return fail("CONFIG_SYNC_INVALID", "vault KDF parameters are outside the supported bounds");
  }
  auto salt = with_context(text::base64_decode(params.salt), "decode vault KDF salt");
  if (!salt) return fail(std::move(salt.error()));
  if (salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) {
    return fail("CONFIG_SYNC_INVALID", "vault KDF salt has an invalid length");
  }
  return salt;
}

Result<Key> derive_wrapping_key(std::string_view password, const KdfParameters& params) {
  // Every check runs before Argon2id reserves its memory.
  if (password.empty()) return fail("CONFIG_SYNC_INVALID", "backup password is required");
  auto salt = validate_kdf_parameters(params);
  if (!salt) return fail(std::move(salt.error()));
  if (password.size() > UINT32_MAX) {
    return fail_text(std::string("derive vault wrapping key: ") +
                     argon2_error_message(ARGON2_PWD_TOO_LONG));
  }

  Key out{};
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // The library reads the password; it writes to it only with ARGON2_FLAG_CLEAR_PASSWORD,
  // which is not set.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt->data());
  ctx.saltlen = static_cast<uint32_t>(salt->size());
  ctx.secret = nullptr;
  ctx.secretlen = 0;
  ctx.ad = nullptr;
  ctx.adlen = 0;
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (const int rc = argon2_ctx(&ctx, Argon2_id); rc != ARGON2_OK) {
    wipe(out);
    return fail_text(std::string("derive vault wrapping key: ") + argon2_error_message(rc));
  }
  return out;
}

void write_json(json::Writer& w, const KdfParameters& p) {
  w.begin_object()
      .field("algorithm", p.algorithm)
      .field("memoryKib", p.memory_kib)
      .field("iterations", p.iterations)
      .field("parallelism", p.parallelism)
      .field("salt", p.salt)
      .end_object();
}

json::Value to_value(const KdfParameters& p) {
  return json::Value{{"algorithm", p.algorithm},
                     {"memoryKib", p.memory_kib},
                     {"iterations", p.iterations},
                     {"parallelism", p.parallelism},
                     {"salt", p.salt}};
}

const json::RecordFields<KdfParameters>& json_record_fields(const KdfParameters*) {
  static const json::RecordFields<KdfParameters> record_fields(
      "KdfParameters", {json::required("algorithm", &KdfParameters::algorithm),
                        json::required("memoryKib", &KdfParameters::memory_kib),
                        json::required("iterations", &KdfParameters::iterations),
                        json::required("parallelism", &KdfParameters::parallelism),
                        json::required("salt", &KdfParameters::salt)});
  return record_fields;
}

}  // namespace config_sync::crypto
