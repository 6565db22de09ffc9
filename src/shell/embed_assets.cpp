// Build tool: turns a folder of built web files into a C++ source defining zuvra::web_assets().
// Usage: zuvra_embed_assets <folder> <output.cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// A C++ string literal of the bytes: printable ASCII as is, the rest as three-digit octal escapes (which never
// absorb a following digit), split into lines of adjacent literals.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
    if (col >= 110) {
      out << "\"\n    \"";
      col = 0;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <output.cpp>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated from the built web page. Do not edit.\n#include \"shell/web_assets.h\"\n\n"
         "namespace zuvra {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "constexpr char kAsset" << i << "[] =\n    ";
    write_literal(out, bytes);
    out << ";\n\n";
  }
  out << "constexpr WebAsset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string key = "/" + fs::relative(files[i], root).generic_string();
    out << "    {\"" << key << "\", \"" << content_type(files[i]) << "\", {kAsset" << i << ", sizeof(kAsset" << i
        << ") - 1}},\n";
  }
  if (files.empty()) out << "    {\"\", \"\", {}},\n";
  out << "};\n\n}  // namespace\n\nstd::span<const WebAsset> web_assets() { return {kAssets, " << files.size()
      << "}; }\n\n}  // namespace zuvra\n";

  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
