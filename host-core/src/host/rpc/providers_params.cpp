#include "rpc/providers_params.h"

namespace rpc {

const json::RecordSpec<CacheModelsParams>& json_record_spec(const CacheModelsParams*) {
  using P = CacheModelsParams;
  static const json::RecordSpec<P> spec(
      "CacheModelsParams",
      {json::required("providerId", &P::provider_id), json::required("models", &P::models)},
      {.allow_array = true, .array_defaults = true});
  return spec;
}

Result<CacheModelsParams> read_cache_models_params(const json::Value& params) {
  return json::read_record<CacheModelsParams>(params);
}

}  // namespace rpc
