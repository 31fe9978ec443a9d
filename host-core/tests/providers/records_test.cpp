#include "providers/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.h"
#include "rpc/providers_params.h"

namespace records_test {

namespace {

namespace m = providers::model;
using json::Value;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

Value parse(std::string_view text) { return Value::parse(text); }

struct ReadCase {
  std::string json;
  std::string error;  // empty: must read
};

template <class T, class Reader>
void run_cases(Reader read, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    Result<T> r = read(parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.json;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ModelBinding.

TEST(ModelBindingRecord, ReadTable) {
  run_cases<m::ModelBinding>(
      m::read_model_binding,
      {
          {R"({"id":"m"})", ""},
          {R"({"id":"m","alias":null,"defaultThinkingLevel":null,"supportsImages":null})", ""},
          {R"({"id":"m","contextWindow":4294967295,"maxTokens":0})", ""},
          {R"({"model_id":"m"})", "missing field `id`"},
          {R"({"id":null})", "invalid type: null, expected a string"},
          {R"({"id":5})", "invalid type: integer `5`, expected a string"},
          {R"({"id":"m","thinkingLevels":null})", "invalid type: null, expected a sequence"},
          {R"({"id":"m","thinkingLevels":"high"})",
           "invalid type: string \"high\", expected a sequence"},
          {R"({"id":"m","thinkingLevels":["high",1]})",
           "invalid type: integer `1`, expected a string"},
          {R"({"id":"m","contextWindow":null})", "invalid type: null, expected u32"},
          {R"({"id":"m","contextWindow":-1})", "invalid value: integer `-1`, expected u32"},
          {R"({"id":"m","maxTokens":4294967296})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"id":"m","contextWindow":1.5})", "invalid type: floating point `1.5`, expected u32"},
          {R"({"id":"m","contextWindow":128000.0})",
           "invalid type: floating point `128000.0`, expected u32"},
          {R"({"id":"m","supportsImages":"yes"})",
           "invalid type: string \"yes\", expected a boolean"},
          {R"({"id":"m","alias":7})", "invalid type: integer `7`, expected a string"},
          {"5", "invalid type: integer `5`, expected struct ModelBinding"},
          {"null", "invalid type: null, expected struct ModelBinding"},
          // Positional form, which may stop before trailing optional members.
          {R"(["m"])", ""},
          {R"(["m",null,"user",null,1000,200,["high"],"high"])", ""},
          {R"([])", "invalid length 0, expected struct ModelBinding with 16 elements"},
          {R"(["m",null,null,null,null])", "invalid type: null, expected u32"},
      });
}

TEST(ModelBindingRecord, OnlyIdReadsDefaultsAndWritesFiveKeys) {
  auto b = m::read_model_binding(parse(R"({"id":"m","Alias":"x","alias":null})"));
  ASSERT_TRUE(b.has_value()) << error_of(b);
  m::ModelBinding expect;
  expect.id = "m";
  EXPECT_EQ(*b, expect);
  EXPECT_EQ(json::to_compact(m::to_json(*b)),
            R"({"contextWindow":0,"defaultThinkingLevel":null,"id":"m","maxTokens":0,)"
            R"("thinkingLevels":[]})");
}

TEST(ModelBindingRecord, FullBindingRoundTripsWithSortedKeys) {
  const std::string text =
      R"({"alias":"Fast","availableForSubagents":false,"contextWindow":200000,)"
      R"("contextWindowSource":"catalog","defaultThinkingLevel":"high",)"
      R"("defaultThinkingLevelSource":"user","id":"m","maxTokens":64000,)"
      R"("maxTokensSource":"user","nativeWebSearch":true,"supportsDocuments":false,)"
      R"("supportsImages":true,"thinkingLevels":["off","high"],"thinkingLevelsSource":"catalog",)"
      R"("thinkingProtocol":"adaptive","thinkingProtocolSource":"user"})";
  auto b = m::read_model_binding(parse(text));
  ASSERT_TRUE(b.has_value()) << error_of(b);
  EXPECT_EQ(b->alias, "Fast");
  EXPECT_EQ(b->context_window, 200000u);
  EXPECT_EQ(b->max_tokens, 64000u);
  EXPECT_EQ(b->thinking_levels, (std::vector<std::string>{"off", "high"}));
  EXPECT_EQ(b->available_for_subagents, false);
  EXPECT_EQ(b->native_web_search, true);
  EXPECT_EQ(json::to_compact(m::to_json(*b)), text);

  // The positional form gives the members in declaration order.
  auto p = m::read_model_binding(parse(
      R"(["m","Fast","catalog","user",200000,64000,["off","high"],"high","adaptive","catalog",)"
      R"("user","user",true,false,false,true])"));
  ASSERT_TRUE(p.has_value()) << error_of(p);
  EXPECT_EQ(*p, *b);
}

TEST(ModelBindingRecord, Lists) {
  auto list = m::read_model_bindings(parse(R"([{"id":"a"},["b"]])"));
  ASSERT_TRUE(list.has_value()) << error_of(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "b");
  EXPECT_EQ(error_of(m::read_model_bindings(parse(R"([{"id":"a"},{"x":1}])"))),
            "missing field `id`");
  EXPECT_EQ(json::to_compact(m::to_json(*list)),
            R"([{"contextWindow":0,"defaultThinkingLevel":null,"id":"a","maxTokens":0,)"
            R"("thinkingLevels":[]},{"contextWindow":0,"defaultThinkingLevel":null,"id":"b",)"
            R"("maxTokens":0,"thinkingLevels":[]}])");

  auto none = m::read_optional_model_bindings(parse("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto empty = m::read_optional_model_bindings(parse("[]"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(error_of(m::read_optional_model_bindings(parse(R"({"id":"a"})"))),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(m::read_optional_model_bindings(parse("5"))),
            "invalid type: integer `5`, expected a sequence");
}

// ---------------------------------------------------------------------------------------------
// Discovered models and the cacheModels params.

TEST(DiscoveredModelRecord, ReadTable) {
  run_cases<m::DiscoveredModelInput>(
      m::read_discovered_model,
      {
          {R"({"modelId":"a","displayName":""})", ""},
          {R"({"modelId":"a","displayName":"A","contextWindow":null})", ""},
          {R"({"modelId":"a"})", "missing field `displayName`"},
          {R"({"modelId":"a","displayName":null})", "invalid type: null, expected a string"},
          {R"({"modelId":"a","displayName":"A","capabilities":null})",
           "invalid type: null, expected a sequence"},
          {R"({"modelId":"a","displayName":"A","contextWindow":-5})",
           "invalid value: integer `-5`, expected u32"},
          {R"(["a","A"])", ""},
          {R"(["a"])", "invalid length 1, expected struct DiscoveredModelInput with 4 elements"},
          {R"("a")", "invalid type: string \"a\", expected struct DiscoveredModelInput"},
      });
  auto d = m::read_discovered_model(parse(R"({"modelId":" a ","displayName":" ","x":1})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->model_id, " a ");  // nothing trimmed while reading
  EXPECT_EQ(d->display_name, " ");
  EXPECT_TRUE(d->capabilities.empty());
  EXPECT_FALSE(d->context_window.has_value());
  auto p = m::read_discovered_model(parse(R"(["a","A",["vision","vision"],8192])"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->capabilities, (std::vector<std::string>{"vision", "vision"}));
  EXPECT_EQ(p->context_window, 8192u);
}

TEST(CacheModelsParamsRecord, ReadTable) {
  run_cases<rpc::CacheModelsParams>(
      rpc::read_cache_models_params,
      {
          {R"({"providerId":"p","models":[]})", ""},
          {R"({"models":[]})", "missing field `providerId`"},
          {R"({"providerId":"p"})", "missing field `models`"},
          {R"({"providerId":"p","models":null})", "invalid type: null, expected a sequence"},
          {R"({"providerId":null,"models":[]})", "invalid type: null, expected a string"},
          {R"({"providerId":"p","models":[{"modelId":"a"}]})", "missing field `displayName`"},
          {R"({"providerId":"p","models":[5]})",
           "invalid type: integer `5`, expected struct DiscoveredModelInput"},
          {R"(["p",[]])", ""},
          {R"(["p"])", "invalid length 1, expected struct CacheModelsParams with 2 elements"},
          {"null", "invalid type: null, expected struct CacheModelsParams"},
      });
  auto r = rpc::read_cache_models_params(
      parse(R"({"providerId":" p ","models":[{"modelId":"a","displayName":"A"},["b","B"]]})"));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->provider_id, " p ");
  ASSERT_EQ(r->models.size(), 2u);
  EXPECT_EQ(r->models[1].model_id, "b");
}

// ---------------------------------------------------------------------------------------------
// Provider inputs.

TEST(ProviderInputRecords, CreateTable) {
  run_cases<m::ProviderCreateInput>(
      m::read_provider_create_input,
      {
          {R"({"name":""})", ""},
          {R"({"name":"A","temperature":-1,"contextWindow":0,"secretValue":" "})", ""},
          {R"({})", "missing field `name`"},
          {R"({"Name":"A"})", "missing field `name`"},
          {R"({"name":null})", "invalid type: null, expected a string"},
          {R"({"name":5})", "invalid type: integer `5`, expected a string"},
          {R"({"name":"A","contextWindow":128000.0})",
           "invalid type: floating point `128000.0`, expected u32"},
          {R"({"name":"A","maxOutputTokens":4294967296})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"name":"A","contextWindow":-1})", "invalid value: integer `-1`, expected u32"},
          {R"({"name":"A","temperature":"1"})", "invalid type: string \"1\", expected f64"},
          {R"({"name":"A","headers":{"X-A":5}})", "invalid type: integer `5`, expected a string"},
          {R"({"name":"A","headers":{"X-A":null}})", "invalid type: null, expected a string"},
          {R"({"name":"A","headers":"X-A: b"})", "invalid type: string \"X-A: b\", expected a map"},
          {R"({"name":"A","supportedThinkingLevels":["high",null]})",
           "invalid type: null, expected a string"},
          {R"({"name":"A","supportsReasoning":1})",
           "invalid type: integer `1`, expected a boolean"},
          {R"({"name":"A","models":{"id":"m"}})", "invalid type: map, expected a sequence"},
          {R"({"name":"A","models":[{"id":"m","contextWindow":null}]})",
           "invalid type: null, expected u32"},
          {"true", "invalid type: boolean `true`, expected struct ProviderCreateInput"},
          {R"(["A"])", ""},
          {R"([])", "invalid length 0, expected struct ProviderCreateInput with 17 elements"},
      });
}

TEST(ProviderInputRecords, CreateValues) {
  auto a = m::read_provider_create_input(parse(R"({"name":"A","vendorKey":null})"));
  auto b = m::read_provider_create_input(parse(R"({"name":"A"})"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->vendor_key.has_value());

  // Unknown keys (a ProviderPublic sent back, other spellings) are ignored.
  auto c = m::read_provider_create_input(parse(
      R"({"name":"A","Name":"B","id":"x","enabled":false,"ownerPluginId":"p","hasSecret":true,)"
      R"("temperature":1,"headers":{"b":"2","A":"1"},"models":[],"base_url":"u"})"));
  ASSERT_TRUE(c.has_value()) << error_of(c);
  EXPECT_EQ(c->name, "A");
  EXPECT_FALSE(c->base_url.has_value());
  ASSERT_TRUE(c->temperature.has_value());
  EXPECT_EQ(*c->temperature, 1.0);
  EXPECT_EQ(c->headers, (m::HeaderMap{{"A", "1"}, {"b", "2"}}));
  ASSERT_TRUE(c->models.has_value());
  EXPECT_TRUE(c->models->empty());

  // The positional form, in declaration order.
  auto p = m::read_provider_create_input(parse(
      R"(["A","v","t","p","u","k",[["m"]],"m","s","st","label",{"X":"1"},true,["high"],1,2,0.5])"));
  ASSERT_TRUE(p.has_value()) << error_of(p);
  EXPECT_EQ(p->vendor_key, "v");
  EXPECT_EQ(p->auth_kind, "k");
  EXPECT_EQ(p->models->at(0).id, "m");
  EXPECT_EQ(p->secret_value, "s");
  EXPECT_EQ(p->oauth_account_label, "label");
  EXPECT_EQ(p->supports_reasoning, true);
  EXPECT_EQ(p->context_window, 1u);
  EXPECT_EQ(p->max_output_tokens, 2u);
  EXPECT_EQ(p->temperature, 0.5);
}

TEST(ProviderInputRecords, UpdateTable) {
  run_cases<m::ProviderUpdateInput>(
      m::read_provider_update_input,
      {
          {R"({"id":"p"})", ""},
          {R"({"id":"p","baseUrl":null,"name":null,"enabled":null,"headers":{}})", ""},
          {R"({"name":"A"})", "missing field `id`"},
          {R"({"id":null})", "invalid type: null, expected a string"},
          {R"({"id":"p","enabled":"false"})", "invalid type: string \"false\", expected a boolean"},
          {R"({"id":"p","contextWindow":1e5})",
           "invalid type: floating point `100000.0`, expected u32"},
          {"[1]", "invalid type: integer `1`, expected a string"},
          {R"("p")", "invalid type: string \"p\", expected struct ProviderUpdateInput"},
          {R"([])", "invalid length 0, expected struct ProviderUpdateInput with 19 elements"},
      });
  auto u = m::read_provider_update_input(parse(R"({"id":"p","baseUrl":null,"headers":{}})"));
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->base_url.has_value());
  ASSERT_TRUE(u->headers.has_value());
  EXPECT_TRUE(u->headers->empty());
  // `enabled` is the last positional member.
  auto p = m::read_provider_update_input(parse(
      R"(["p",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,false])"));
  ASSERT_TRUE(p.has_value()) << error_of(p);
  EXPECT_EQ(p->enabled, false);
  EXPECT_FALSE(p->name.has_value());
}

// ---------------------------------------------------------------------------------------------
// Written records.

TEST(ProviderPublicRecord, WritesNullsAndLeavesOutAbsentMembers) {
  m::ProviderPublic p;
  p.id = "p1";
  p.name = "Mine";
  p.vendor_key = "custom";
  p.type = "openai_compatible";
  p.protocol = "openai_compatible";
  p.auth_kind = "api_key_and_base_url";
  p.created_at = "2026-01-02T03:04:05.678Z";
  p.updated_at = "2026-01-02T03:04:05.679Z";
  EXPECT_EQ(json::to_compact(m::to_json(p)),
            R"({"apiStyle":null,"authKind":"api_key_and_base_url","baseUrl":null,)"
            R"("createdAt":"2026-01-02T03:04:05.678Z","defaultModelId":null,"enabled":true,)"
            R"("hasOauth":false,"hasSecret":false,"id":"p1","models":[],"name":"Mine",)"
            R"("protocol":"openai_compatible","type":"openai_compatible",)"
            R"("updatedAt":"2026-01-02T03:04:05.679Z","vendorKey":"custom"})");

  p.enabled = false;
  p.base_url = "https://x";
  p.has_secret = true;
  p.has_oauth = true;
  p.oauth_account_label = "me";
  p.headers = m::HeaderMap{{"X-B", "2"}, {"X-A", "1"}};
  p.models.resize(1);
  p.models[0].id = "m";
  p.models[0].context_window = 128000;
  p.models[0].max_tokens = 8192;
  p.default_model_id = "m";
  p.api_style = "responses";
  p.supports_reasoning = false;
  p.supported_thinking_levels = std::vector<std::string>{"low", "high"};
  p.context_window = 4294967295u;
  p.max_output_tokens = 1;
  p.temperature = 1.0;
  p.owner_plugin_id = "plug";
  EXPECT_EQ(json::to_compact(m::to_json(std::vector<m::ProviderPublic>{p})),
            R"([{"apiStyle":"responses","authKind":"api_key_and_base_url","baseUrl":"https://x",)"
            R"("contextWindow":4294967295,"createdAt":"2026-01-02T03:04:05.678Z",)"
            R"("defaultModelId":"m","enabled":false,"hasOauth":true,"hasSecret":true,)"
            R"("headers":{"X-A":"1","X-B":"2"},"id":"p1","maxOutputTokens":1,)"
            R"("models":[{"contextWindow":128000,"defaultThinkingLevel":null,"id":"m",)"
            R"("maxTokens":8192,"thinkingLevels":[]}],"name":"Mine","oauthAccountLabel":"me",)"
            R"("ownerPluginId":"plug","protocol":"openai_compatible",)"
            R"("supportedThinkingLevels":["low","high"],"supportsReasoning":false,)"
            R"("temperature":1.0,"type":"openai_compatible",)"
            R"("updatedAt":"2026-01-02T03:04:05.679Z","vendorKey":"custom"}])");
}

TEST(ModelCatalogItemRecord, KeyOrder) {
  m::ModelCatalogItem item{"p", "m", "Model", "discovered", {"vision", "tools"}, 8192};
  EXPECT_EQ(json::to_compact(m::to_json(item)),
            R"({"capabilities":["vision","tools"],"contextWindow":8192,"displayName":"Model",)"
            R"("modelId":"m","providerId":"p","source":"discovered"})");
  item.context_window.reset();
  item.capabilities.clear();
  item.source = "user";
  EXPECT_EQ(json::to_compact(m::to_json(std::vector<m::ModelCatalogItem>{item})),
            R"([{"capabilities":[],"displayName":"Model","modelId":"m","providerId":"p",)"
            R"("source":"user"}])");
}

}  // namespace

}  // namespace records_test
