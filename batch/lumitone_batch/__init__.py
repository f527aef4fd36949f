# SPDX-License-Identifier: GPL-3.0-or-later
"""lumitone-batch: recolours image files with Mean Hue Remap in headless GIMP.

The command in small steps, each a module:
- `plan`: from the command line's files and options to the jobs, the output
  names and the files refused (pure: looks at files, starts nothing);
- `request`: the job as the worker in GIMP gets it, and its replies: the
  one place that knows the messages on the pipes (worker.scm reads them);
- `outputs`: temporary names for GIMP and moving a complete output in place;
- `environ`: the environment that the workers give GIMP's plug-ins;
- `pool`: the workers (GIMP instances, or GEGL alone): start, feed, replace
  when stuck or dead, stop;
- `engines`: which files GEGL converts without GIMP;
- `cli`: the command line, the progress lines and the total.
- `tree`, `scope`: the names given, the folders walked, what a run takes,
  and --dry-run's listing of it;
- `shards`, `report`, `locks`: a deterministic share of the work, a JSON
  line a file, and one writer for each output, for runs on many hosts;
- `cpus`: how many GIMPs by default; `progress`: the status line.
"""
