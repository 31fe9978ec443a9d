// Parameters of the provider methods that are read as whole records.
//
// `providers.cacheModels` reads its `params` as CacheModelsParams with the strict record reader
// (json/reader.h): exact keys, unknown ones skipped, the positional form accepted. The failure
// text (no position suffix, e.g. "missing field `providerId`" or "invalid type: null, expected
// a sequence") becomes the message of the INVALID_PARAMS answer.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "providers/records.h"

namespace rpc {

struct CacheModelsParams {
  std::string provider_id;  // "providerId", required; used unchanged (not trimmed)
  std::vector<providers::model::DiscoveredModelInput> models;  // required; may be empty

  bool operator==(const CacheModelsParams&) const = default;
};

const ::json::RecordFields<CacheModelsParams>& json_record_fields(const CacheModelsParams*);

Result<CacheModelsParams> read_cache_models_params(const ::json::Value& params);

}  // namespace rpc
