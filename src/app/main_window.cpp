#include "app/main_window.h"

#include "build_settings.h"

namespace tw::app {
namespace {

#if defined(NDEBUG)
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

}  // namespace

std::string user_agent(std::string_view version, std::string_view platform_name) {
  // The browser part is the same on every platform; only the end varies, so version 1.2.3 on Linux
  // ends in "TideWiseApp/1.2.3 (linux)".
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
         "Safari/537.36 Edg/130.0 TideWiseApp/" +
         std::string(version) + " (" + std::string(platform_name) + ")";
}

webview::WindowOptions main_window_options(const config::BuiltInConfig& config, std::string_view local_origin,
                                           std::string device_script, std::string_view platform_name,
                                           webview::NavigationHooks navigation) {
  webview::WindowOptions o;
  o.label = webview::main_window_label;
  o.url = std::string(local_origin) + "/index.html";
  o.title = config.product_name;
  o.width = 1280;
  o.height = 820;
  o.min_width = 900;
  o.min_height = 600;
  o.centered = true;
  o.content_protected = true;
  o.user_agent = user_agent(config.version_text, platform_name);
  o.main_frame_script = std::move(device_script);
  o.developer_tools = developer_tools_enabled(!build::test_tls_certificate_pem.empty(), debug_build);
  o.navigation = std::move(navigation);
  return o;
}

}  // namespace tw::app
