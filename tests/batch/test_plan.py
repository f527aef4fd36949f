# SPDX-License-Identifier: GPL-3.0-or-later
"""The planning step of lumitone-batch, without GIMP: the output name and
format of every input, and every input refused, with its reason."""
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

from lumitone_batch import shards, tree
from lumitone_batch.plan import FORMATS, UNKNOWN_FORMAT, Options, plan


class Case:
    def __init__(self, what, files, options, outputs, refused=(), formats=None, png=None):
        self.what = what
        self.files = files            # names under the case's folder
        self.options = options
        self.outputs = outputs        # input -> output, both under the folder
        self.refused = dict(refused)  # input -> a part of the reason
        self.formats = formats or {}  # input -> extension whose Format it gets
        self.png = png or {}          # input -> png_compression it gets


OUT = Options(output="out")

CASES = [
    Case("the input's name in the output folder", ["a.png", "b.jpg"], OUT,
         {"a.png": "out/a.png", "b.jpg": "out/b.jpg"},
         formats={"a.png": ".png", "b.jpg": ".jpg"}),
    Case("--format replaces the extension, compound ones whole",
         ["a.png", "b.xcf.gz", "c", "d.tar.PNG"], Options(output="out", format="jpg"),
         {"a.png": "out/a.jpg", "b.xcf.gz": "out/b.jpg", "c": "out/c.jpg",
          "d.tar.PNG": "out/d.tar.jpg"},
         formats={"a.png": ".jpg"}),
    Case("--format with a dot", ["a.png"], Options(output="out", format=".xcf.bz2"),
         {"a.png": "out/a.xcf.bz2"}, formats={"a.png": ".xcf.bz2"}),
    Case("the format's extension in any case", ["A.XCF", "b.GIF"], OUT,
         {"A.XCF": "out/A.XCF", "b.GIF": "out/b.GIF"},
         formats={"A.XCF": ".xcf", "b.GIF": ".gif"}),
    Case("an extension GIMP may know is left to it", ["a.ora"], OUT,
         {"a.ora": "out/a.ora"}, formats={"a.ora": None}),
    Case("inputs from several folders into one", ["x/a.png", "y/b.png"], OUT,
         {"x/a.png": "out/a.png", "y/b.png": "out/b.png"}),
    Case("two inputs, one output name: the second is refused",
         ["x/a.png", "y/a.png", "z/a.jpg"], Options(output="out", format="png"),
         {"x/a.png": "out/a.png"},
         refused={"y/a.png": "is also the output of", "z/a.jpg": "is also the output of"}),
    Case("an output on its own input", ["a.png"], Options(output="."), {},
         refused={"a.png": "would replace an input (use --in-place"}),
    Case("an output on another input", ["a.png", "out/a.png"], OUT, {},
         refused={"a.png": "would replace an input", "out/a.png": "would replace an input"}),
    Case("an output on an input through a symbolic link", ["a.png"],
         Options(output="link-to-here"), {}, refused={"a.png": "would replace an input"}),
    Case("--in-place: each input is its own output", ["a.png", "x/b.gif"],
         Options(in_place=True), {"a.png": "a.png", "x/b.gif": "x/b.gif"},
         formats={"x/b.gif": ".gif"}),
    Case("--in-place through a symbolic link: the file it points to, not the link",
         ["link.png"], Options(in_place=True), {"link.png": "x/real.png"}),
    Case("unreadable inputs are refused, the others planned",
         ["missing.png", "folder.png", "pipe.png", "a.png"], OUT, {"a.png": "out/a.png"},
         refused={"missing.png": "No such file or directory",
                  "folder.png": "it is a folder", "pipe.png": "not a regular file"}),
    Case("--png-compression only for PNG outputs", ["a.png", "b.jpg", "c.PNG"],
         Options(output="out", png_compression=3),
         {"a.png": "out/a.png", "b.jpg": "out/b.jpg", "c.PNG": "out/c.PNG"},
         png={"a.png": 3, "b.jpg": None, "c.PNG": 3}),
    Case("no --png-compression: GIMP's default", ["a.png"], OUT, {"a.png": "out/a.png"},
         png={"a.png": None}),
    Case("awkward names stay as they are", ['q"(x) \\ ü.png', "new\nline.png"], OUT,
         {'q"(x) \\ ü.png': 'out/q"(x) \\ ü.png', "new\nline.png": "out/new\nline.png"}),
]

def linked(path):
    real = os.path.join(os.path.dirname(path), "x", "real.png")
    os.makedirs(os.path.dirname(real), exist_ok=True)
    with open(real, "wb") as f:
        f.write(b"x")
    os.symlink(real, path)


SPECIAL = {"folder.png": os.mkdir, "pipe.png": os.mkfifo, "link.png": linked}


class Planning(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case.what), tempfile.TemporaryDirectory() as root:
                def at(name):
                    return os.path.join(root, name)
                os.makedirs(at("out"))
                os.symlink(root, at("link-to-here"))
                for name in case.files:
                    os.makedirs(os.path.dirname(at(name)), exist_ok=True)
                    if name in SPECIAL:
                        SPECIAL[name](at(name))
                    elif name != "missing.png":
                        with open(at(name), "wb") as f:
                            f.write(b"x")
                options = case.options
                if options.output:
                    options = Options(**{**options.__dict__, "output": at(options.output)})
                result = plan([at(name) for name in case.files], options)

                self.assertEqual({j.name: j.target for j in result.jobs},
                                 {at(i): at(o) for i, o in case.outputs.items()})
                self.assertEqual({j.name: j.source for j in result.jobs},
                                 {at(i): at(i) for i in case.outputs})
                self.assertEqual(sorted(r.name for r in result.refusals),
                                 sorted(at(name) for name in case.refused))
                for refusal in result.refusals:
                    self.assertIn(case.refused[os.path.relpath(refusal.name, root)],
                                  refusal.reason)
                # Jobs are numbered in order, as the replies are matched by number.
                self.assertEqual([j.index for j in result.jobs], list(range(len(result.jobs))))
                jobs = {os.path.relpath(j.name, root): j for j in result.jobs}
                for name, ext in case.formats.items():
                    self.assertEqual(jobs[name].format, FORMATS[ext] if ext else UNKNOWN_FORMAT)
                for name, level in case.png.items():
                    self.assertEqual(jobs[name].png_compression, level, name)
                for job in result.jobs:
                    self.assertEqual(job.keep_mode, options.keep_mode)

    @unittest.skipIf(os.geteuid() == 0, "root reads any file")
    def test_a_file_without_read_permission_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            locked = os.path.join(root, "locked.png")
            open(locked, "w").close()
            os.chmod(locked, 0)
            result = plan([locked], Options(output=os.path.join(root, "out")))
            self.assertEqual([(r.name, r.reason) for r in result.refusals],
                             [(locked, "Permission denied")])


def touch(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def planned(names, options, recursive=True, follow_links=False):
    expanded = tree.expand(names, recursive=recursive, follow_links=follow_links)
    result = plan([e.name for e in expanded.entries], options,
                  {e.name: e.relative for e in expanded.entries})
    return expanded, result


class Trees(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def at(self, *parts):
        return os.path.join(self.root, *parts)

    def test_the_output_tree_mirrors_the_input_tree(self):
        for name in ["2019/IMG_0001.jpg", "2020/IMG_0001.jpg", "2020/deep/a b.PNG",
                     "top.tif", ".hidden.png", "2020/.thumbs/x.png", "2020/notes.txt",
                     "2020/IMG_0001.jpg.xmp", "Thumbs.db", "2021/noext"]:
            touch(self.at("in", name))
        os.makedirs(self.at("in", "empty"))
        touch(self.at("single.png"))
        expanded, result = planned([self.at("in"), self.at("single.png")],
                                   Options(output=self.at("out"), format="png"))
        self.assertEqual({os.path.relpath(j.source, self.root): os.path.relpath(j.target, self.root)
                          for j in result.jobs}, {
            "in/2019/IMG_0001.jpg": "out/2019/IMG_0001.png",
            "in/2020/IMG_0001.jpg": "out/2020/IMG_0001.png",
            "in/2020/deep/a b.PNG": "out/2020/deep/a b.png",
            "in/top.tif": "out/top.png",
            "single.png": "out/single.png"})
        self.assertEqual(result.refusals, [])
        self.assertEqual({os.path.relpath(i.name, self.root): i.reason for i in expanded.ignored}, {
            "in/.hidden.png": "hidden", "in/2020/.thumbs": "hidden",
            "in/2020/notes.txt": "not an image (by its extension)",
            "in/2020/IMG_0001.jpg.xmp": "not an image (by its extension)",
            "in/Thumbs.db": "not an image (by its extension)",
            "in/2021/noext": "not an image (by its extension)"})

    def test_links_to_folders_are_followed_only_when_asked(self):
        touch(self.at("elsewhere", "a.png"))
        touch(self.at("in", "b.png"))
        os.symlink(self.at("elsewhere"), self.at("in", "link"))
        os.symlink(self.at("in"), self.at("in", "loop"))   # back to the top
        os.symlink(self.at("elsewhere", "a.png"), self.at("in", "file-link.png"))
        cases = [
            (False, {"b.png", "file-link.png"},
             {"link": "a symbolic link to a folder (see --follow-links)",
              "loop": "a symbolic link to a folder (see --follow-links)"}),
            (True, {"b.png", "file-link.png", "link/a.png"},
             {"loop": "a link back into a folder already walked"}),
        ]
        for follow, outputs, ignored in cases:
            with self.subTest(follow_links=follow):
                expanded, result = planned([self.at("in")], Options(output=self.at("out")),
                                           follow_links=follow)
                self.assertEqual({os.path.relpath(j.target, self.at("out")) for j in result.jobs},
                                 outputs)
                self.assertEqual({os.path.relpath(i.name, self.at("in")): i.reason
                                  for i in expanded.ignored}, ignored)

    def test_without_recursive_a_folder_is_refused(self):
        os.makedirs(self.at("in"))
        _, result = planned([self.at("in")], Options(output=self.at("out")), recursive=False)
        self.assertEqual([r.reason for r in result.refusals], ["it is a folder, not an image file"])

    def test_skip_existing_takes_an_existing_output_as_done(self):
        for name in ["a.png", "b.png", "sub/c.png"]:
            touch(self.at("in", name))
        touch(self.at("out", "a.png"))
        touch(self.at("out", "sub", "c.png"))
        for skip, jobs, skipped in [(True, ["b.png"], ["a.png", "sub/c.png"]),
                                    (False, ["a.png", "b.png", "sub/c.png"], [])]:
            with self.subTest(skip_existing=skip):
                _, result = planned([self.at("in")], Options(output=self.at("out"),
                                                             skip_existing=skip))
                self.assertEqual([os.path.relpath(j.target, self.at("out")) for j in result.jobs],
                                 jobs)
                self.assertEqual([os.path.relpath(j.target, self.at("out"))
                                  for j in result.skipped], skipped)
                self.assertEqual([j.index for j in result.jobs], list(range(len(jobs))))
                # What a run without --skip-existing writes over is counted.
                self.assertEqual([os.path.relpath(j.target, self.at("out"))
                                  for j in result.jobs if j.replaces],
                                 [] if skip else ["a.png", "sub/c.png"])

    def test_skip_existing_does_not_hide_an_output_on_its_input(self):
        touch(self.at("a.png"))
        _, result = planned([self.at("a.png")], Options(output=self.root, skip_existing=True))
        self.assertEqual(result.skipped, [])
        self.assertIn("would replace an input", result.refusals[0].reason)

    def test_every_input_in_exactly_one_shard_whatever_the_order(self):
        names = ["d%d/f%03d.png" % (i % 5, i) for i in range(60)] + ["same/x.png", "same2/x.png"]
        for name in names:
            touch(self.at("in", name))
        # Two inputs with one output: one of them is refused, in the same
        # shard as the other.
        files = [self.at("in", n) for n in names[:60]] + [self.at("in", "same", "x.png"),
                                                          self.at("in", "same2", "x.png")]
        out = self.at("out")
        whole = plan(files, Options(output=out))
        self.assertEqual(len(whole.jobs), 61)
        for count in range(1, 8):
            with self.subTest(shards=count):
                shuffled = list(files)
                random.Random(count).shuffle(shuffled)
                per_shard = []
                for index in range(count):
                    a = plan(files, Options(output=out, shard=(index, count)))
                    b = plan(shuffled, Options(output=out, shard=(index, count)))
                    self.assertEqual({j.target for j in a.jobs}, {j.target for j in b.jobs})
                    self.assertEqual({j.name for j in a.jobs + a.refusals},
                                     {j.name for j in b.jobs + b.refusals})
                    per_shard.append(a)
                self.assertCountEqual([j.target for p in per_shard for j in p.jobs],
                                      [j.target for j in whole.jobs])
                self.assertCountEqual([j.name for p in per_shard for j in p.jobs + p.refusals],
                                      files)
                if count > 1:
                    self.assertTrue(all(p.jobs for p in per_shard))

    def test_files_from_with_odd_names(self):
        names = ["plain.png", "with space.png", "tab\there.png", " lead.png", "ü 日本.png"]
        raw = [os.fsencode(n) for n in names] + [b"latin1-\xe9.png"]
        cases = [(b"\n".join(raw) + b"\n\n", False, raw),
                 (b"\0".join(raw + [b"new\nline.png"]) + b"\0", True, raw + [b"new\nline.png"])]
        for data, nul, expected in cases:
            with self.subTest(nul=nul):
                got = tree.read_names(io.BytesIO(data), nul)
                self.assertEqual([os.fsencode(n) for n in got], expected)
        path = self.at("list")
        touch(path, b"a.png\nb.png")
        self.assertEqual(tree.files_from(path, False), ["a.png", "b.png"])
        self.assertEqual(tree.files_from("-", True, stdin=io.BytesIO(b"a\0b")), ["a", "b"])


class Shards(unittest.TestCase):
    def test_shard_options_and_the_environments_of_schedulers(self):
        cases = [
            ("0/4", {}, (0, 4)),
            ("3/4", {}, (3, 4)),
            ("auto", {"SLURM_ARRAY_TASK_ID": "2", "SLURM_ARRAY_TASK_COUNT": "4"}, (2, 4)),
            ("auto", {"SLURM_ARRAY_TASK_ID": "3", "SLURM_ARRAY_TASK_MIN": "1",
                      "SLURM_ARRAY_TASK_MAX": "4"}, (2, 4)),
            ("auto", {"JOB_COMPLETION_INDEX": "5", "JOB_COMPLETIONS": "6"}, (5, 6)),
            ("4/4", {}, "K must be from 0 to N-1"),
            ("1/0", {}, "K must be from 0 to N-1"),
            ("a/b", {}, "K/N"),
            ("auto", {}, "not in a Slurm job array"),
            ("auto", {"JOB_COMPLETION_INDEX": "1"}, "JOB_COMPLETIONS"),
            ("auto", {"SLURM_ARRAY_TASK_ID": "2", "SLURM_ARRAY_TASK_COUNT": "4",
                      "SLURM_ARRAY_TASK_MIN": "0", "SLURM_ARRAY_TASK_MAX": "6"},
             "without gaps or steps"),
            # Arrays that may be a part of another, as a rerun of some of
            # its tasks is, are refused with the ways to rerun a task.
            ("auto", {"SLURM_ARRAY_TASK_ID": "1", "SLURM_ARRAY_TASK_COUNT": "1",
                      "SLURM_ARRAY_TASK_MIN": "1", "SLURM_ARRAY_TASK_MAX": "1"},
             "scontrol requeue ARRAYJOB_1"),
            ("auto", {"SLURM_ARRAY_TASK_ID": "0", "SLURM_ARRAY_TASK_COUNT": "1"},
             "--shard 0/N"),
            ("auto", {"SLURM_ARRAY_TASK_ID": "3", "SLURM_ARRAY_TASK_COUNT": "2",
                      "SLURM_ARRAY_TASK_MIN": "2", "SLURM_ARRAY_TASK_MAX": "3"},
             "count from neither 0 nor 1"),
            ("auto", {"SLURM_ARRAY_TASK_ID": "1", "SLURM_ARRAY_TASK_COUNT": "2",
                      "SLURM_ARRAY_TASK_MIN": "0", "SLURM_ARRAY_TASK_MAX": "1"}, (1, 2)),
        ]
        for text, environ, expected in cases:
            with self.subTest(text, environ=environ):
                if isinstance(expected, tuple):
                    self.assertEqual(shards.parse(text, environ), expected)
                else:
                    with self.assertRaises(shards.ShardError) as raised:
                        shards.parse(text, environ)
                    self.assertIn(expected, str(raised.exception))

    def test_a_file_keeps_its_shard_whatever_else_is_there(self):
        keys = ["a/IMG_%04d.jpg" % i for i in range(200)]
        for count in (2, 3, 7):
            alone = [shards.shard_of(k, count) for k in keys]
            # In another process (another hash seed), among other files.
            other = subprocess.run(
                [sys.executable, "-c", "import json, sys; from lumitone_batch import shards; "
                 "print(json.dumps([shards.shard_of(k, %d) for k in sys.argv[1:]]))" % count,
                 "b/other.png", *reversed(keys)], check=True, stdout=subprocess.PIPE,
                text=True, env=dict(os.environ, PYTHONHASHSEED="7")).stdout
            self.assertEqual(json.loads(other)[1:], alone[::-1])
            self.assertEqual(set(alone), set(range(count)))


if __name__ == "__main__":
    unittest.main()
