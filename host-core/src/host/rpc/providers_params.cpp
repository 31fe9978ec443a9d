#include "rpc/providers_params.h"

namespace rpc {

const ::json::RecordFields<CacheModelsParams>& json_record_fields(const CacheModelsParams*) {
  using P = CacheModelsParams;
  static const ::json::RecordFields<P> record_fields(
      "CacheModelsParams",
      {::json::required("providerId", &P::provider_id), ::json::required("models", &P::models)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

Result<CacheModelsParams> read_cache_models_params(const ::json::Value& params) {
  return ::json::read_record<CacheModelsParams>(params);
}

}  // namespace rpc
