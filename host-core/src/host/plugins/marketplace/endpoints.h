// Where the marketplace lives: the addresses of the deployment, kept in this one place.
//
// Nothing in the tests reaches these: a test replaces the catalogue URL (through the manager
// or QUOR_AGENT_PLUGIN_MARKET_URL) with a server of its own on loopback.
#pragma once

#include <string_view>

namespace plugins::marketplace {

// The official plug-in centre: serves the official catalogue and answers download resolves.
inline constexpr std::string_view kOfficialCatalogUrl = "https://plugins.velt.app/catalog.json";
// The catalogue repository through the raw-file endpoint of its code-hosting service.
inline constexpr std::string_view kGithubCatalogUrl =
    "https://raw.githubusercontent.com/velt-app/velt-plugins/main/catalog.json";
// The same repository on the mirroring code-hosting service.
inline constexpr std::string_view kMirrorCatalogUrl =
    "https://mirror.velt.app/velt-app/velt-plugins/-/git/raw/main/catalog.json";

// The web page of the catalogue repository (the built-in catalogue's `homepage`).
inline constexpr std::string_view kCatalogHomepage = "https://github.com/velt-app/velt-plugins";
// The web page of the application's source repository (the hello sample's pages).
inline constexpr std::string_view kAppRepository = "https://github.com/velt-app/velt";
// The page the workspace-notes sample fetches and opens.
inline constexpr std::string_view kSampleFetchUrl = "https://example.com/";

}  // namespace plugins::marketplace
