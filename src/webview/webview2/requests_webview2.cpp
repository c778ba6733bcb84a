// What the web view asks of the program besides navigation: the local
// origin's resources, downloads, and (test builds) certificate errors.
//
// The local pages are answered from the bundle in memory: the web view's
// resource-request hook serves every request the navigation policy counts as
// local (http or https on tidewise.localhost, any port or user info), and
// every such request gets an answer, 500 when the bundle cannot give one: a
// request the hook leaves unanswered would go on to the network (loopback).

#include "webview/webview2/engine_webview2.h"

#include <shlwapi.h>

#include <algorithm>
#include <climits>
#include <string>

#include "bundle/serve.h"
#include "navigation/policy.h"
#include "webview/webview2/webview2_text.h"

namespace tw::webview::webview2 {
namespace {

// A response the web view takes, or null.
ComPtr<ICoreWebView2WebResourceResponse> make_response(const bundle::Response& answer) {
  const auto wide_headers = wide_from_utf8(response_headers(answer));
  const auto reason = wide_from_utf8(reason_phrase(answer.status));
  if (!wide_headers || !reason || answer.body.size() > UINT_MAX) return nullptr;
  ComPtr<IStream> body;
  body.Attach(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  if (!body) return nullptr;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (FAILED(engine->environment->CreateWebResourceResponse(body.Get(), answer.status, reason->c_str(),
                                                            wide_headers->c_str(), &response)))
    return nullptr;
  return response;
}

}  // namespace

// Answers a request for the local origin from the bundle in memory. A request
// the filter let through for another host (its text merely holds the local
// host's name) goes on as usual.
HRESULT serve_local(Window* window, ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!engine || !engine->environment) return S_OK;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&raw_uri))) return S_OK;
  const CoTaskString uri(raw_uri);
  const std::string uri_text = text_of(uri);
  if (!window->navigation.decide ||
      window->navigation.decide(uri_text).action != navigation::NavigationAction::load_local)
    return S_OK;

  ComPtr<ICoreWebView2WebResourceResponse> response;
  try {
    if (engine->options.bundle)
      response = make_response(bundle::serve(*engine->options.bundle, request_path(uri_text), engine->options.serve));
  } catch (...) {
    response = nullptr;  // answered with 500 below
  }
  if (!response) {
    bundle::Response failed;
    failed.status = 500;
    failed.content_type = "text/plain; charset=utf-8";
    response = make_response(failed);
  }
  if (response) args->put_Response(response.Get());
  return S_OK;
}

// A download the page starts: refused unless it comes from where pages load;
// otherwise the runtime saves it in the Downloads folder under a name no
// file has and shows its flyout. The program opens nothing.
HRESULT on_download_starting(Window* window, ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> download;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_DownloadOperation(&download)) || !download || FAILED(download->get_Uri(&raw_uri))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const CoTaskString uri(raw_uri);
  if (!window->events.download_starting(text_of(uri))) args->put_Cancel(TRUE);
  return S_OK;
}

// Test builds only: the fake service's certificate is accepted for its own
// hosts, and for nothing else. Every other certificate error keeps the
// runtime's default answer.
HRESULT on_certificate_error(Window*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  if (!engine) return S_OK;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_RequestUri(&raw_uri))) return S_OK;
  const CoTaskString uri(raw_uri);
  const std::string request_host(uri_host(text_of(uri)));
  const auto& hosts = engine->options.trusted_certificate_hosts;
  if (std::find(hosts.begin(), hosts.end(), request_host) == hosts.end()) return S_OK;

  ComPtr<ICoreWebView2Certificate> certificate;
  LPWSTR raw_pem = nullptr;
  if (FAILED(args->get_ServerCertificate(&certificate)) || !certificate || FAILED(certificate->ToPemEncoding(&raw_pem)))
    return S_OK;
  const CoTaskString pem(raw_pem);
  if (same_pem(text_of(pem), engine->options.trusted_certificate_pem))
    args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
  return S_OK;
}

}  // namespace tw::webview::webview2
