#pragma once
// Random-weight models generated into the build tree by tools/ (target talvora_test_models).
// They have the real architectures, so loading and inference do real work; their output is noise.
#include <filesystem>

namespace talvora_test {

std::filesystem::path test_models_dir();
// whisper.cpp ggml file with the layout of the multilingual whisper tiny.
std::filesystem::path whisper_tiny_random_model();
// Small llama GGUF with a byte-level BPE vocabulary, ChatML control tokens and a ChatML template.
std::filesystem::path tiny_llama_chat_model();
// The same with a "<|begin_of_text|>" beginning-of-sequence token that its tokenizer adds itself.
std::filesystem::path tiny_llama_bos_model();

}  // namespace talvora_test
