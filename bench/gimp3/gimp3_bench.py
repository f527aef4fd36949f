# SPDX-License-Identifier: GPL-3.0-or-later
"""GIMP 3 benchmark: in one headless GIMP 3 session, on a fresh copy of the
same layer each time, times (with Script-Fu's gettimeofday around the call
alone):
  - "mean-hue-remap" (our procedure, which has GIMP's core apply the GEGL
    operation and merge it), on a large layer and a 64 x 64 one;
  - GIMP's own gimp-drawable-invert on the large layer;
  - the operation through gimp-drawable-merge-new-filter, with no plug-in
    process, on the large layer;
  - lumitone-passthrough, a plug-in that moves the same pixels through
    GeglBuffers into the shadow and merges them, on both layers.
Cases run interleaved in rounds, each round starting with the next case;
after one untimed round it prints the medians and, for each ratio, the
median of the per-round ratios beside the ratio of the medians."""
import argparse
import statistics
import sys

import lumitone_session

CASES = [
    ("remap", "big", "(mean-hue-remap #:run-mode RUN-NONINTERACTIVE #:image img"
                     " #:drawables (vector drw))"),
    ("invert", "big", "(gimp-drawable-invert drw FALSE)"),
    # The operation applied by GIMP's core with no plug-in process: what
    # our procedure costs beyond starting its process.
    ("operation", "big", "(gimp-drawable-merge-new-filter drw lumitone-operation"
                         " lumitone-menu-label LAYER-MODE-REPLACE 1.0)"),
    ("passthrough", "big", "(lumitone-passthrough #:run-mode RUN-NONINTERACTIVE #:image img"
                           " #:drawables (vector drw))"),
    ("remap-64", "small", "(mean-hue-remap #:run-mode RUN-NONINTERACTIVE #:image img"
                          " #:drawables (vector drw))"),
    ("passthrough-64", "small", "(lumitone-passthrough #:run-mode RUN-NONINTERACTIVE"
                                " #:image img #:drawables (vector drw))"),
]

PROGRAM = r"""
(define (bench-now) (let ((t (gettimeofday))) (+ (car t) (/ (cadr t) 1000000.0))))
; Every gray level (249 of 256 at 64 x 64) and many colours, so that the
; remap's table is read all over: the lightness of a black to white ramp
; across the width, the hue and saturation of GEGL's plasma (rendered by
; GIMP's core). The plasma is told the layer's size: by default
; it renders 1024 x 768 pixels only, which left a bigger layer black beyond
; them and made a smaller one that big when merged.
(define (bench-image width height)
  (let* ((img (car (gimp-image-new-with-precision width height RGB PRECISION-U8-NON-LINEAR)))
         (layer (car (gimp-layer-new img "base" width height RGB-IMAGE 100 LAYER-MODE-NORMAL)))
         (colour (car (gimp-layer-new img "colour" width height RGB-IMAGE 100
                                      LAYER-MODE-HSL-COLOR))))
    (gimp-image-insert-layer img layer 0 0)
    (gimp-context-push)
    (gimp-context-set-defaults)
    (gimp-context-set-foreground '(0 0 0))
    (gimp-context-set-background '(255 255 255))
    (gimp-context-set-gradient-fg-bg-rgb)
    (gimp-drawable-edit-gradient-fill layer GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 width 0)
    (gimp-context-pop)
    (gimp-image-insert-layer img colour 0 -1)
    (gimp-drawable-merge-new-filter colour "gegl:plasma" "Plasma" LAYER-MODE-REPLACE 1.0
                                    "width" width "height" height)
    (gimp-image-flatten img)
    (gimp-image-undo-disable img)
    (gimp-image-undo-enable img)
    img))
(define bench-big (bench-image %(width)d %(height)d))
(define bench-small (bench-image 64 64))
; One timed call on a fresh copy of the image's base layer.
(define (bench-case name image call)
  (let* ((img image)
         (base (vector-ref (car (gimp-image-get-layers img)) 0))
         (drw (car (gimp-layer-copy base))))
    (gimp-image-insert-layer img drw 0 0)
    (let ((start (bench-now)))
      (call img drw)
      (let ((seconds (- (bench-now) start)))
        (gimp-image-remove-layer img drw)
        (gimp-message (string-append "bench " name " " (number->string seconds)))))))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--operation", required=True)
    parser.add_argument("--passthrough", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--width", type=int, default=4000)
    parser.add_argument("--height", type=int, default=3000)
    args = parser.parse_args()

    calls = []
    for r in range(args.rounds + 1):
        for k in range(len(CASES)):
            name, image, code = CASES[(r + k) % len(CASES)]
            calls.append('(bench-case "%s" bench-%s (lambda (img drw) %s))' % (
                name if r else "warm-up", image, code))
    session = lumitone_session.Session(
        lumitone_session.find_host("gimp3"), plugins={"mean-hue-remap": args.plugin,
                                                      "lumitone-passthrough": args.passthrough},
        gegl_ops=[args.operation])
    with session:
        result = session.run("(begin %s %s %s)" % (
            session.dialect(), PROGRAM % {"width": args.width, "height": args.height},
            "\n".join(calls)),
            timeout=1800)
    times = {}
    for message in result.messages():
        if message.startswith("bench "):
            _, name, seconds = message.split()
            if name == "warm-up":
                continue
            times.setdefault(name, []).append(float(seconds))
    per_round = [{name: values[r] for name, values in times.items()}
                 for r in range(args.rounds)]
    print("%d rounds, %d x %d RGB layer and 64 x 64 (medians):" % (
        args.rounds, args.width, args.height))
    for name, _, _ in CASES:
        print("  %-16s %8.1f ms" % (name, 1000 * statistics.median(times[name])))
    for top, bottom in (("remap", "invert"), ("remap", "passthrough"),
                        ("remap-64", "passthrough-64"), ("operation", "invert"),
                        ("remap-64", "remap")):
        paired = statistics.median(r[top] / r[bottom] for r in per_round)
        plain = statistics.median(times[top]) / statistics.median(times[bottom])
        print("  %s / %s: %.3f (median of per-round ratios), %.3f (ratio of medians)" % (
            top, bottom, paired, plain))
    return 0


if __name__ == "__main__":
    sys.exit(main())
