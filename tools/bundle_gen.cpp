// Build-time generator of the page bundle: reads the folder of local pages and
// writes a C++ source with every file as a Brotli stream, the script hash list
// and the per-page hash table.
//
//   bundle_gen pages PAGE_DIR SITE_ORIGIN OUT.cpp [FUNCTION]   (default: compiled_bundle)
//   bundle_gen embed SYMBOL INPUT_FILE OUT.cpp     (any file as a byte array)

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ranges>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/bundle.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Start of each `<name` tag (followed by white space, '>' or '/'), compared without case.
std::vector<std::size_t> find_tags(const std::string& html, std::string_view name) {
  std::vector<std::size_t> out;
  std::string low = lower(html);
  std::string open = "<" + std::string(name);
  for (auto pos = low.find(open); pos != std::string::npos; pos = low.find(open, pos + 1)) {
    char next = pos + open.size() < low.size() ? low[pos + open.size()] : '\0';
    if (next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next))) out.push_back(pos);
  }
  return out;
}

std::string add_style_nonces(std::string html) {
  auto tags = find_tags(html, "style");
  const std::string attribute = " nonce=\"" + std::string(tw::bundle::style_nonce_placeholder) + "\"";
  for (std::size_t at : tags | std::views::reverse) html.insert(at + 6, attribute);
  return html;
}

std::string hash_source(std::string_view text) {
  std::string normalised = replace_all(std::string(text), "\r\n", "\n");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Hash sources of inline script text (script elements without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  for (auto start : find_tags(html, "script")) {
    auto tag_end = low.find('>', start);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(start, tag_end - start);
    if (tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
        tag.find("\nsrc=") != std::string::npos)
      continue;
    auto close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string body = html.substr(tag_end + 1, close - tag_end - 1);
    if (!body.empty()) out.push_back(hash_source(body));
  }
  return out;
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

// A C++ string literal for any text (escapes everything but plain printable ASCII).
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?')
      out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

int generate_pages(const fs::path& dir, const std::string& site_origin, const fs::path& out_path,
                   const std::string& function) {
  struct File {
    std::string path;
    std::string plain;
  };
  std::vector<File> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file()) continue;
    std::string rel = "/" + fs::relative(item.path(), dir).generic_string();
    std::string content = read_file(item.path());
    if (ends_with(rel, ".html") || ends_with(rel, ".js") || ends_with(rel, ".css"))
      content = replace_all(std::move(content), tw::bundle::site_origin_token, site_origin);
    if (ends_with(rel, ".html")) content = add_style_nonces(std::move(content));
    files.push_back({rel, std::move(content)});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::ostringstream out;
  out << "// Generated from the folder of local pages by bundle_gen; do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n\n#include \"bundle/bundle.h\"\n\n"
         "namespace tw::bundle {\n\nconst Bundle& "
      << function << "();\n\nnamespace {\n\n";

  std::map<std::string, std::string> stream_names;  // compressed bytes -> symbol
  std::vector<std::string> entry_streams;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_script_hashes;
  for (const auto& f : files) {
    std::string stored = compress(f.plain);
    auto [it, inserted] = stream_names.emplace(stored, "stream" + std::to_string(stream_names.size()));
    if (inserted) write_bytes(out, it->second, stored);
    entry_streams.push_back(it->second);
    if (ends_with(f.path, ".js")) script_hashes.push_back(hash_source(f.plain));
    if (ends_with(f.path, ".html")) page_script_hashes[f.path] = inline_script_hashes(f.plain);
  }

  out << "\nconstexpr Entry entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "    {" << literal(files[i].path) << ", " << entry_streams[i] << ", " << files[i].plain.size() << "},\n";
  if (files.empty()) out << "    {\"\", {}, 0},\n";
  out << "};\n\nconstexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : script_hashes) out << "    " << literal(h) << ",\n";
  if (script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  std::size_t n = 0;
  for (const auto& [page, hashes] : page_script_hashes) {
    out << "constexpr std::string_view page" << n++ << "_script[] = {";
    for (const auto& h : hashes) out << literal(h) << ", ";
    out << "\"\"};\n";
  }
  out << "\nconstexpr PageHashes page_hashes[] = {\n";
  n = 0;
  for (const auto& [page, hashes] : page_script_hashes)
    out << "    {" << literal(page) << ", std::span(page" << n++ << "_script, " << hashes.size() << "), {}},\n";
  if (page_script_hashes.empty()) out << "    {\"\", {}, {}},\n";
  out << "};\n\n}  // namespace\n\nconst Bundle& " << function << "() {\n"
      << "  static constexpr Bundle bundle{std::span(entries, " << files.size() << "), std::span(script_hashes, "
      << script_hashes.size() << "), std::span(page_hashes, " << page_script_hashes.size() << ")};\n"
      << "  return bundle;\n}\n\n}  // namespace tw::bundle\n";
  write_if_changed(out_path, out.str());
  return 0;
}

int generate_embed(const std::string& symbol, const fs::path& in, const fs::path& out_path) {
  std::string bytes = read_file(in);
  std::ostringstream out;
  out << "// Generated from " << in.filename().string() << " by bundle_gen; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\nnamespace {\n";
  write_bytes(out, "data", bytes);
  out << "}  // namespace\n\nextern const std::span<const std::uint8_t> " << symbol << ";\n"
      << "const std::span<const std::uint8_t> " << symbol << "(data, " << bytes.size() << ");\n";
  write_if_changed(out_path, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "pages")
      return generate_pages(args[1], args[2], args[3], args.size() == 5 ? args[4] : "compiled_bundle");
    if (args.size() == 4 && args[0] == "embed") return generate_embed(args[1], args[2], args[3]);
    std::cerr << "usage: bundle_gen pages PAGE_DIR SITE_ORIGIN OUT.cpp [FUNCTION]\n"
                 "       bundle_gen embed SYMBOL INPUT OUT.cpp\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "bundle_gen: " << e.what() << '\n';
    return 1;
  }
}
