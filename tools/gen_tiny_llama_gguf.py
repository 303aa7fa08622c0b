#!/usr/bin/env python3
"""Writes a small llama-architecture GGUF chat model with random weights.

The model is a real llama graph (RMS norm, rotary attention with grouped KV heads, SwiGLU feed
forward) with a byte-level BPE vocabulary, the ChatML control tokens and a ChatML chat template,
so tokenising any text, applying the chat template, decoding and grammar-constrained sampling all
work. The replies are noise. Needs gguf-py on PYTHONPATH.

    gen_tiny_llama_gguf.py OUT [--n-embd 64] [--n-layer 2] [--n-head 4] [--n-head-kv 2] [--seed 0]
                           [--bos-token "<|begin_of_text|>"]

With --bos-token the model gets that control token as its beginning-of-sequence token and asks the
tokenizer to add it in front of every text (as Llama 3 models do).
"""
import argparse
import collections
import os
import re
import sys

import numpy as np

import gguf

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)
SPECIAL_TOKENS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]

# Text the merges are learned from: enough for common English pieces, small enough to train in
# milliseconds.
CORPUS = """
You are a helpful assistant. Answer the question with yes or no.
The meeting was about the new project plan and the budget for the next quarter.
Please summarize the transcript, list the action items and the people who own them.
And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.
The quick brown fox jumps over the lazy dog. It is a sunny day in the city.
What did they decide? They decided to ship the release on Monday and review it on Friday.
Speaker one said that the numbers look good; speaker two asked for more time.
{"title": "Weekly sync", "summary": "Notes", "items": ["one", "two", "three"], "answer": true}
"""


def bytes_to_unicode():
    """GPT-2's reversible map from bytes to printable characters."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


def train_bpe(text, n_merges):
    byte_map = bytes_to_unicode()
    words = collections.Counter(
        tuple(byte_map[b] for b in piece.encode("utf-8"))
        for piece in re.findall(r" ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+", text)
    )
    merges = []
    for _ in range(n_merges):
        pairs = collections.Counter()
        for word, count in words.items():
            for pair in zip(word, word[1:]):
                pairs[pair] += count
        if not pairs:
            break
        # Ties broken by the pair itself so the vocabulary is the same on every run.
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        merged = collections.Counter()
        for word, count in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] += count
        words = merged
    return [byte_map[b] for b in range(256)], merges


def build_vocab(n_merges, bos_token=None):
    byte_tokens, merges = train_bpe(CORPUS, n_merges)
    tokens = list(byte_tokens)
    for a, b in merges:
        if a + b not in tokens:
            tokens.append(a + b)
    types = [gguf.TokenType.NORMAL] * len(tokens)
    special = SPECIAL_TOKENS + ([bos_token] if bos_token and bos_token not in SPECIAL_TOKENS else [])
    tokens += special
    types += [gguf.TokenType.CONTROL] * len(special)
    return tokens, types, [f"{a} {b}" for a, b in merges]


def write_model(path, args):
    rng = np.random.default_rng(args.seed)
    tokens, types, merges = build_vocab(args.n_merges, args.bos_token)
    n_vocab = len(tokens)
    n_embd, n_ff = args.n_embd, args.n_ff or 4 * args.n_embd
    head_dim = n_embd // args.n_head
    n_embd_kv = head_dim * args.n_head_kv

    w = gguf.GGUFWriter(path, "llama")
    w.add_name("tiny-llama-chat-random")
    w.add_context_length(args.n_ctx)
    w.add_embedding_length(n_embd)
    w.add_block_count(args.n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(args.n_head)
    w.add_head_count_kv(args.n_head_kv)
    w.add_rope_dimension_count(head_dim)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("qwen2")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_bos_token_id(tokens.index(args.bos_token or "<|endoftext|>"))
    w.add_eos_token_id(tokens.index("<|im_end|>"))
    w.add_pad_token_id(tokens.index("<|endoftext|>"))
    w.add_add_bos_token(bool(args.bos_token))
    w.add_chat_template(CHAT_TEMPLATE)

    def matrix(rows, cols):
        return (0.02 * rng.standard_normal((rows, cols), dtype=np.float32)).astype(np.float16)

    def norm(n):
        return 1.0 + 0.02 * rng.standard_normal(n, dtype=np.float32)

    # numpy shapes are (out, in); GGUF stores them reversed, as ggml counts dimensions.
    w.add_tensor("token_embd.weight", matrix(n_vocab, n_embd))
    for i in range(args.n_layer):
        w.add_tensor(f"blk.{i}.attn_norm.weight", norm(n_embd))
        w.add_tensor(f"blk.{i}.attn_q.weight", matrix(n_embd, n_embd))
        w.add_tensor(f"blk.{i}.attn_k.weight", matrix(n_embd_kv, n_embd))
        w.add_tensor(f"blk.{i}.attn_v.weight", matrix(n_embd_kv, n_embd))
        w.add_tensor(f"blk.{i}.attn_output.weight", matrix(n_embd, n_embd))
        w.add_tensor(f"blk.{i}.ffn_norm.weight", norm(n_embd))
        w.add_tensor(f"blk.{i}.ffn_gate.weight", matrix(n_ff, n_embd))
        w.add_tensor(f"blk.{i}.ffn_up.weight", matrix(n_ff, n_embd))
        w.add_tensor(f"blk.{i}.ffn_down.weight", matrix(n_embd, n_ff))
    w.add_tensor("output_norm.weight", norm(n_embd))
    w.add_tensor("output.weight", matrix(n_vocab, n_embd))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--n-embd", type=int, default=64)
    parser.add_argument("--n-layer", type=int, default=2)
    parser.add_argument("--n-head", type=int, default=4)
    parser.add_argument("--n-head-kv", type=int, default=2)
    parser.add_argument("--n-ff", type=int, default=0, help="feed-forward width (default 4 * n-embd)")
    parser.add_argument("--n-ctx", type=int, default=4096, help="trained context length")
    parser.add_argument("--n-merges", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--bos-token", default=None, help="control token the tokenizer adds in front of every text")
    args = parser.parse_args(argv)
    if args.n_embd % args.n_head or args.n_head % args.n_head_kv:
        parser.error("n-embd must divide by n-head, and n-head by n-head-kv")

    # Written beside the target and renamed, so an interrupted run never leaves a truncated model.
    tmp = args.out + ".tmp"
    write_model(tmp, args)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
