#!/usr/bin/env python3
"""The homes check over small trees of its own: a guarded call outside its home fails with the file,
the line and the home; the same call in its home, in a comment or under another name passes."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check_homes.py')
sys.path.insert(0, os.path.dirname(SCRIPT))
import check_homes  # noqa: E402


def run_on(files):
    """Exit status and output of the check over a src/ tree holding `files` (path -> text) and the
    home files, empty unless given."""
    tree = {h: '' for home in check_homes.HOMES for h in home.homes}
    tree.update(files)
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, 'src')
        for rel, text in tree.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckHomes(unittest.TestCase):
    def test_every_kind_is_caught_outside_its_home_and_allowed_in_it(self):
        for home in check_homes.HOMES:
            with self.subTest(kind=home.kind):
                call = home.sample + '\n'
                inside = home.homes[0]
                status, out = run_on({inside: call, home.sample_path: '// ' + call})
                self.assertEqual(status, 0, out)
                status, out = run_on({home.sample_path: 'int a;\n\n' + call})
                self.assertEqual(status, 1, out)
                self.assertIn('src/' + home.sample_path + ':3: ' + home.kind + ' belongs in src/' + home.homes[0], out)
                for waiver in home.waivers:
                    status, out = run_on({home.sample_path: call.rstrip('\n') + '  ' + waiver + '\n'})
                    self.assertEqual(status, 0, out)

    def test_a_home_that_moved_away_fails(self):
        home = check_homes.HOMES[0]
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'src'))
            done = subprocess.run([sys.executable, SCRIPT, os.path.join(root, 'src')], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn(f'the home of {home.kind}, src/{home.homes[0]}, is not there', done.stdout)

    def test_cases(self):
        cases = [
            # (what, file text, found)
            ('a call after a string with slashes', 'auto u = "file://x"; auto d = XOpenDisplay(nullptr);', True),
            ('a call in a block comment', '/* XOpenDisplay(nullptr)\n */ int x;', False),
            ('a call inside a raw string', 'auto s = R"(xcb_connect(nullptr, nullptr))";', True),
            ('another function of the same stem', 'MyXOpenDisplayWrapper(); xcb_connection_has_error(c);', False),
            ('an update of segments over two literals',
             'c.prepare("UPDATE segments SET words_json = ?1, "\n          "text = ?2 WHERE id = ?3");', True),
            ('a text column of another table', 'c.execute("UPDATE segment_translations SET text = ?1");', False),
            ('text named only after WHERE', 'c.execute("UPDATE segments SET position = ?1 WHERE text = ?2");', False),
            ('a whisper context built outside the speech state', 'auto w = whisper::load_whisper_context(id, p);', True),
            ('the loader named, not called', 'options.loader = load_speech_backend;', False),
            ('an embedding model opened outside its load', 'auto s = open_embedding_model(model, tok);', True),
            ('the diarizer opener named, not called', 'open = open_diarizer_sessions;', False),
            ('a voice detector opened outside its load', 'auto vad = pipeline::open_silero_vad(path, 1);', True),
            ('the models folder looked at with no token', 'auto f = models::models_dir(util::app_data_dir());', True),
            ('the models folder looked at with a token', 'auto f = models::models_dir(d, args.cancel(), deadline);', False),
            ('an install check over two arguments', 'auto ok = model_installed(d, std::string(id, 3));', True),
            ('an install check with a token, over lines', 'auto ok = model_installed(d,\n    id, cancel);', False),
            ('an engine choice asking its own function', 'bool ok = ctx.model_installed(job.model_id);', False),
            ('the folder only said where it is', 'auto dir = models::models_dir_path(d);', False),
        ]
        for what, text, found in cases:
            with self.subTest(what):
                status, out = run_on({'elsewhere/other.cpp': text})
                self.assertEqual(status, 1 if found else 0, out)


if __name__ == '__main__':
    unittest.main()
