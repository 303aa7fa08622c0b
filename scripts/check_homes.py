#!/usr/bin/env python3
"""Fails when a guarded call appears outside its home.

Some calls stall on the outside world or break a promise unless one place makes them: an X11
connection, a removal of the library's media, a change of a segment's text. Each such kind has one
home (a file or a few), where the call is made with its limits; everywhere else goes through the
home's functions. HOMES below is the one table of kinds: the home files, the patterns of the call,
and which files a kind looks at (all of src/ unless said). docs/ARCHITECTURE.md names the same
homes ("Homes kept by the build").

Comments do not count; string literals do (SQL lives in them). Every call found outside its home is
printed as `file:line: <kind> belongs in <home>`, and the exit status is then 1.

Usage: check_homes.py [SRC_DIR]   (default: the src/ folder next to this script's folder)
"""
import fnmatch
import os
import re
import sys
from dataclasses import dataclass, field

SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.c', '.cc')


@dataclass
class Home:
    kind: str
    homes: list  # the home's source files, relative to src/ (their headers beside them count too)
    patterns: list  # regular expressions over a file's code (a match may span lines only where it says so)
    sample: str  # one call of the kind, which tests/scripts/check_homes_test.py plants outside the home
    applies_to: list = field(default_factory=lambda: ['*'])  # files the kind looks at
    sample_path: str = 'elsewhere/other.cpp'  # where the check's own test plants the sample
    # A line that carries one of these comments is let through: it says where the call runs instead
    # (for the command files: a helper called only inside util::outside waits, or a folder of ours).
    waivers: tuple = ()


HOMES = [
    Home('an X11 or xcb connection',
         ['platform/linux/x11_owner.cpp'],
         [r'\bXOpenDisplay\s*\(', r'\bxcb_connect(_to_fd|_to_display_with_auth_info)?\s*\(',
          r'\bgdk_x11_display_get_xdisplay\s*\('],
         'Display* d = XOpenDisplay(nullptr);'),
    Home("a change of a segment's text",
         ['editing/segment_edits.cpp'],
         # The statement may run over several string literals: up to its WHERE.
         [r'\bUPDATE\s+segments\s+SET\b(?:(?!\bWHERE\b)[^;]){0,400}?\btext\s*='],
         'c.execute("UPDATE segments SET text = ?1 WHERE id = ?2");'),
    Home('hiding part of a segment in an output',
         ['export/redaction_step.cpp', 'pii/code_splice.cpp'],
         # Where a redacted range stands in a text, and which words it takes: only the one redaction
         # step decides, by characters; the word rewrite by time ranges is gone for good.
         [r'\bspliced_range\s*\(', r'\blocate_words_in_text\s*\(', r'\bapply_codes_to_words\s*\('],
         'const auto range = pii::spliced_range(row.text, r.start_char, r.end_char);'),
    Home('taking the compute permit',
         ['compute/gate.cpp'],
         # The gate's raw wait and try: everything else takes the permit through compute::take_permit
         # (llm::permit_for_provider for language-model tasks), with its token and a deadline.
         [r'\b(compute_)?gate(_)?(\(\))?\s*(->|\.)\s*(try_)?acquire\s*\('],
         'auto permit = state.compute_gate->acquire(args.cancel());'),
    Home('a wait on a thread of its own',
         ['util/outside_path.hpp'],
         # Work that may never return is left behind at its limit only through util::outside::run,
         # which holds the caller's token and deadline.
         [r'\brun_on_own_thread\s*\('],
         'auto read = util::runtime::run_on_own_thread("read", fn, cancel, limit);'),
    Home("a removal of the library's media",
         ['jobs/media_use.cpp'],
         [r'\bremove_media_(below|leftovers)\s*\(', r'\bremove_recording_media\s*\(', r'\bremove_imported_job_dir\s*\('],
         'remove_media_below(root, path);'),
    Home("a look at a path from a command body",
         ['util/outside_path.cpp'],
         # A command's body looks at a user's path (which may lie on a mount that stopped answering)
         # only through util::outside: stat, is_regular_file, stat_all, run, run_result.
         [r'\b(std::filesystem|fs)::(status|symlink_status|exists|is_regular_file|is_directory|file_size|'
          r'directory_iterator|recursive_directory_iterator|canonical|space)\s*\(',
          r'(?<![\w.])::stat\s*\(', r'\bstd::(i|o)?fstream\b', r'\bfopen\s*\('],
         'if (std::filesystem::exists(request.path)) return err("taken");',
         applies_to=['*/commands.cpp', '*_commands.cpp'],
         sample_path='elsewhere/commands.cpp',
         waivers=('// runs off the command thread', '// our own folder')),
    Home('an HTTP request',
         ['llm/providers/http_sse.cpp', 'models/http_get.cpp'],
         # A request to a server that may take the connection and never answer: a language model's
         # server through llm::providers::RemoteHttp, with its first-byte limit, total time-out and
         # cancel; a model file's download through models::http_get.
         [r'\bcurl_(easy|multi)_perform\s*\('],
         'const CURLcode code = curl_easy_perform(c);'),
    Home('loading a speech model',
         ['pipeline/stt/stt_state.cpp', 'pipeline/stt/load_step.cpp', 'pipeline/stt/whisper/context.cpp',
          'pipeline/stt/parakeet/engine.cpp'],
         # A model's files may lie on a mount that stopped answering (TALVORA_MODELS_DIR): every load
         # goes through SttState::load_speech_model, which runs it on a thread of its own with the
         # caller's token and a bound.
         [r'\bload_speech_backend\s*\(', r'\bload_whisper_context\s*\(', r'\bload_parakeet\s*\('],
         'auto backend = load_speech_backend(model_id, path, threads);'),
    Home('a fixed set of threads for an HTTP server',
         ['desktop/http_connections.hpp'],
         # A connection's thread waits for what its request waits for (a file on a stalled mount, a
         # command's answer): our servers take the queue whose pool grows with the connections.
         [r'\bhttplib::ThreadPool\b'],
         'http.new_task_queue = [] { return new httplib::ThreadPool(8); };'),
    Home('loading a model file',
         ['models/folder_load.hpp', 'pipeline/diarization/select.cpp', 'pipeline/diarization/sessions.cpp',
          'pipeline/diarization/sortformer/engine.cpp', 'embeddings/model.cpp', 'pipeline/vad.cpp'],
         # The models folder may lie on a mount that stopped answering: the voice detector, the
         # diarizer and the embedding model are built only inside models::load_from_models_folder,
         # on a thread of their own with the caller's token and a bound.
         [r'\bload_sortformer\s*\(', r'\bopen_diarizer_sessions\s*\(', r'\bopen_embedding_model\s*\(',
          r'\bopen_silero_vad\s*\('],
         'auto engine = sortformer::load_sortformer(model, threads);'),
    Home('a look at the models folder without a wait',
         ['models/models_folder.cpp', 'models/whisper_file.cpp', 'models/whisper_folder.cpp'],
         # The models folder may lie on a mount that stopped answering (TALVORA_MODELS_DIR): these
         # looks take no token, so they run only inside a util::outside wait (the line then says so)
         # or through their token variants; models::models_dir_path says where the folder is
         # without a look. models_dir with one argument, model_installed and installed_model_path
         # with two (a top-level comma counts an argument).
         [r'\bmodels_dir\s*\((?:[^(),]|\((?:[^()]|\([^()]*\))*\))*\)',
          r'\b(model_installed|installed_model_path)\s*\((?:[^(),]|\((?:[^()]|\([^()]*\))*\))*,'
          r'(?:[^(),]|\((?:[^()]|\([^()]*\))*\))*\)',
          r'\b(model_files_present|model_file_present|whisper_file_refusal|whisper_file_stand_in|'
          r'unused_whisper_files)\s*\('],
         'const auto folder = TRY(models::models_dir(state.data_dir));',
         waivers=('// runs inside a wait on the models folder',)),
    Home("publishing a file into a folder that is not ours alone",
         ['util/user_file.cpp'],
         [r'\brenameat2\s*\(', r'\bRENAME_NOREPLACE\b', r'::link\s*\('],
         'renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);'),
]


def strip_comments(text):
    """The text with // and /* */ comments blanked (line breaks kept); strings and raw strings stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        two = text[i:i + 2]
        if two == '//':
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif two == '/*':
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(''.join('\n' if ch == '\n' else ' ' for ch in text[i:j]))
            i = j
        elif c == 'R' and text[i + 1:i + 2] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:end])
            i = end
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def matches(rel, globs):
    return any(fnmatch.fnmatch(rel, g) for g in globs)


def in_home(rel, home):
    stem = os.path.splitext(rel)[0]
    return any(rel == h or stem == os.path.splitext(h)[0] for h in home.homes)


def find_strays(src, homes=HOMES):
    """(file, line number, home) for every guarded call outside its home, in file order."""
    compiled = [(h, [re.compile(p) for p in h.patterns]) for h in homes]
    strays = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            kinds = [(h, ps) for h, ps in compiled if matches(rel, h.applies_to) and not in_home(rel, h)]
            if not kinds:
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                code = strip_comments(f.read())
            raw_lines = None
            found = set()
            for h, ps in kinds:
                for p in ps:
                    for m in p.finditer(code):
                        number = code.count('\n', 0, m.start()) + 1
                        if h.waivers:
                            if raw_lines is None:
                                with open(path, encoding='utf-8', errors='replace') as f:
                                    raw_lines = f.read().split('\n')
                            if any(w in raw_lines[number - 1] for w in h.waivers):
                                continue
                        found.add((number, h.kind))
            by_kind = {h.kind: h for h, _ in kinds}
            strays.extend((rel, number, by_kind[kind]) for number, kind in sorted(found))
    return strays


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    if not os.path.isdir(src):
        print(f'check_homes: no folder {src}', file=sys.stderr)
        return 2
    missing = [(h, x) for h in HOMES for x in h.homes if not os.path.isfile(os.path.join(src, x))]
    for h, x in missing:
        print(f'check_homes: the home of {h.kind}, src/{x}, is not there: update the table in {__file__}')
    if missing:
        return 1
    strays = find_strays(src)
    for rel, number, h in strays:
        print(f'src/{rel}:{number}: {h.kind} belongs in {", ".join("src/" + x for x in h.homes)}')
    if strays:
        print(f'{len(strays)} guarded call(s) outside their home; route them through the home\'s functions',
              file=sys.stderr)
        return 1
    print(f'every guarded call is in its home ({len(HOMES)} kinds)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
