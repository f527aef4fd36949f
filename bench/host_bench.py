#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Times "mean_hue_remap" against the host's tile-traffic floor and the host's
own colour filters, call by call, in one headless GIMP session."""
import argparse
import re
import statistics
import sys

import lumitone_session

# Each case: name, image ("big" or "small"), Script-Fu call on `image`/`layer`.
CASES = [
    ("remap", "big", "(mean-hue-remap RUN-NONINTERACTIVE image layer)"),
    ("passthrough", "big", "(lumitone-passthrough RUN-NONINTERACTIVE image layer)"),
    ("gradmap", "big", "(plug-in-gradmap RUN-NONINTERACTIVE image layer)"),
    ("desaturate", "big", "(gimp-drawable-desaturate layer DESATURATE-LUMINANCE)"),
    ("remap-small", "small", "(mean-hue-remap RUN-NONINTERACTIVE image layer)"),
    ("passthrough-small", "small", "(lumitone-passthrough RUN-NONINTERACTIVE image layer)"),
]

SCHEME = r"""
(define (lb-usec) (let ((t (gettimeofday))) (+ (* (car t) 1000000) (cadr t))))
(define (lb-image w h)
  (let* ((image (car (gimp-image-new w h RGB)))
         (layer (car (gimp-layer-new image w h RGB-IMAGE "bench" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer image layer 0 0)
    (plug-in-plasma RUN-NONINTERACTIVE image layer 7 2.5)
    image))
(define big (lb-image %(width)d %(height)d))
(define small (lb-image %(small)d %(small)d))
; Every call gets a fresh duplicate, so each one sees the same pixels and an
; empty undo history; only the call itself is inside the clock.
(define (lb-time name source call)
  (let* ((image (car (gimp-image-duplicate source)))
         (layer (car (gimp-image-get-active-layer image)))
         (t0 (lb-usec)))
    (call image layer)
    (let ((t1 (lb-usec)))
      (gimp-image-delete image)
      (gimp-message (string-append "lumitone-bench " name " "
                                   (number->string (- t1 t0)))))))
%(calls)s
"""


def scheme(width, height, small, rounds):
    # Round r starts with case r: no case always follows the same one (the
    # first call after an image is freed, say, pays for it).
    calls = []
    for r in range(rounds):
        for name, source, call in CASES[r % len(CASES):] + CASES[:r % len(CASES)]:
            calls.append('(lb-time "%s" %s (lambda (image layer) %s))' % (name, source, call))
    return SCHEME % dict(width=width, height=height, small=small, calls="\n".join(calls))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plugin", required=True, help="the mean-hue-remap binary")
    parser.add_argument("--passthrough", required=True, help="the lumitone-passthrough binary")
    parser.add_argument("--rounds", type=int, default=15, help="timed rounds (default 15)")
    parser.add_argument("--width", type=int, default=4000)
    parser.add_argument("--height", type=int, default=3000)
    parser.add_argument("--small", type=int, default=64, help="side of the small layer")
    args = parser.parse_args()

    with lumitone_session.Session(lumitone_session.find_host("gimp2"),
                                  plugins={"mean-hue-remap": args.plugin,
                                           "lumitone-passthrough": args.passthrough},
                                  name="lumitone-bench-") as session:
        # One untimed round first: the first start of each binary pays for
        # loading it from disk.
        code = scheme(args.width, args.height, args.small, args.rounds + 1)
        out = session.run(code, timeout=3600).log

    times = {name: [] for name, _, _ in CASES}
    for name, usec in re.findall(r"lumitone-bench (\S+) (\d+)", out):
        times[name].append(int(usec) / 1e6)
    if any(len(t) != args.rounds + 1 for t in times.values()):
        sys.exit("host benchmark failed:\n" + out)
    med = {name: statistics.median(t[1:]) for name, t in times.items()}

    mp = args.width * args.height / 1e6
    print("%d timed rounds, %.1f MP layer and %dx%d layer, medians:" % (
        args.rounds, mp, args.small, args.small))
    for name, _, _ in CASES:
        t = times[name][1:]
        print("  %-18s %8.1f ms   (min %.1f, max %.1f)" % (
            name, med[name] * 1e3, min(t) * 1e3, max(t) * 1e3))
    # The calls of one round ran next to each other, so the ratio within a
    # round cancels most of what a busy machine adds; its median is the
    # figure to go by, the ratio of the medians is shown beside it.
    def ratio(a, b):
        paired = statistics.median(x / y for x, y in zip(times[a][1:], times[b][1:]))
        return "%.3f   (ratio of medians %.3f)" % (paired, med[a] / med[b])

    print("ratios (median of the per-round ratios):")
    print("  remap / passthrough               %s   target <= 1.04" % ratio("remap", "passthrough"))
    print("  remap / gradmap                   %s   target <= 0.45" % ratio("remap", "gradmap"))
    print("  remap / desaturate                %s" % ratio("remap", "desaturate"))
    print("  remap-small / passthrough-small   %s   start-up share of a small call: %.0f %%" % (
        ratio("remap-small", "passthrough-small"),
        100 * min(1.0, med["passthrough-small"] / med["remap-small"])))


if __name__ == "__main__":
    main()
