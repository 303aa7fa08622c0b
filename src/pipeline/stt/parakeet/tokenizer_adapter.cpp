// The engine's view of the shared tokenizer.json reader.
#include <fmt/format.h>

#include "onnx/tokenizer/tokenizer.hpp"
#include "pipeline/stt/parakeet/engine.hpp"
#include "util/fs.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {
namespace {

// Sits in the anonymous namespace, so other files hold it only through PieceTokenizer.
class SharedTokenizer final : public PieceTokenizer {
 public:
  explicit SharedTokenizer(onnx::tokenizer::Tokenizer t) : t_(std::move(t)) {}
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return t_.token_to_id(token); }
  std::optional<std::string> id_to_token(std::uint32_t id) const override { return t_.id_to_token(id); }
  // parakeet_vocabulary compares this count with the blank id, so added tokens have to be
  // included.
  std::size_t vocab_size_with_added() const override { return t_.vocab_size_with_added(); }
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    return t_.encode(text, /*add_special_tokens=*/false);
  }

 private:
  onnx::tokenizer::Tokenizer t_;
};

}  // namespace

Result<std::shared_ptr<const PieceTokenizer>> read_piece_tokenizer(const std::filesystem::path& path) {
  std::error_code ec;
  auto text = util::read_file(path, ec);
  if (!text) return err(fmt::format("tokenizer {}: {}", path.string(), ec.message()));
  // Bad bytes end here with their own message and do not reach the JSON parser.
  if (!util::is_valid_utf8(*text))
    return err(fmt::format("tokenizer {}: stream did not contain valid UTF-8", path.string()));
  // A parse failure gains the path as a prefix, in the same form as the two errors above.
  auto parsed = TRY_CTX(onnx::tokenizer::Tokenizer::from_json(*text), "tokenizer {}", path.string());
  // The tokenizer is moved into the adapter, which owns it for as long as an engine keeps the
  // pointer.
  return std::shared_ptr<const PieceTokenizer>(std::make_shared<SharedTokenizer>(std::move(parsed)));
}

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
