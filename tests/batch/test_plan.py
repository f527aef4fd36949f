"""The planning step of lumitone-batch, without GIMP: the output name and
format of every input, and every input refused, with its reason."""
import os
import tempfile
import unittest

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


if __name__ == "__main__":
    unittest.main()
