; SPDX-License-Identifier: GPL-3.0-or-later
; Script-Fu side of the host tests on GIMP 2.10 (tests/host/harness.py).
; The Python side writes a program that loads this file and then calls the
; procedures below; everything they learn goes out as messages
; "lumitone KEY VALUE" (shown as script-fu-Warning lines). Every host's
; harness defines the same procedures, so that the cases read the same.

; lumitone-say, lumitone->string and lumitone-last-error come from
; tests/support/report.scm, loaded first, after the host's dialect.

; Writes the bytes of any drawable to BASE.pat (a GIMP pattern: a header and
; 8-bit pixels) or, for an indexed image, to BASE.raw with the colormap in
; BASE.raw.pal, and reports "saved PATH;W;H;BPP" with the drawable's own size
; and bytes per pixel. The pattern save is part of the host and takes
; milliseconds, where a file plug-in like file-raw-save2 takes a second to
; start. It writes the drawable's own pixels in 8-bit perceptual form, the way
; 8-bit plug-ins see them: a layer without its mask or offsets, a mask or
; channel as one byte per pixel (a layer mask is stored linear, so reading it
; back can round by one level), a high-precision image as 8 bits.
(define (lumitone-save-drawable drw base)
  (let* ((img (car (gimp-item-get-image drw)))
         (width (car (gimp-drawable-width drw)))
         (height (car (gimp-drawable-height drw)))
         (indexed? (= INDEXED (car (gimp-image-base-type img))))
         (path (string-append base (if indexed? ".raw" ".pat"))))
    (if indexed?
        (lumitone-save-indexed drw path)
        (file-pat-save RUN-NONINTERACTIVE img drw path path "lumitone"))
    (lumitone-say "saved"
                  (lumitone->string (list path width height (car (gimp-drawable-bpp drw)))))))

; file-raw-save2 exports the whole image where a layer has offsets or a mask,
; so the layer goes alone into a scratch image with the same colormap.
(define (lumitone-save-indexed drw path)
  (let* ((img (car (gimp-item-get-image drw)))
         (scratch (car (gimp-image-new (car (gimp-drawable-width drw))
                                       (car (gimp-drawable-height drw)) INDEXED)))
         (colormap (gimp-image-get-colormap img)))
    (gimp-image-set-colormap scratch (car colormap) (cadr colormap))
    (let ((copy (car (gimp-layer-new-from-drawable drw scratch))))
      (gimp-image-insert-layer scratch copy 0 0)
      (gimp-layer-set-offsets copy 0 0)
      (if (not (= -1 (car (gimp-layer-get-mask copy))))
          (gimp-layer-remove-mask copy MASK-DISCARD))
      (file-raw-save2 RUN-NONINTERACTIVE scratch copy path path 0 0))
    (gimp-image-delete scratch)))

; Sets every pixel of DRW from the bytes of PATH.scm (a Scheme vector of
; them): the drawable's own components, rows packed. Script-Fu here sees 8-bit
; pixels, but gimp-drawable-set-pixel takes the stored ones.
(define (lumitone-load-stored drw path)
  (let* ((port (open-input-file (string-append path ".scm")))
         (data (read port))
         (width (car (gimp-drawable-width drw)))
         (bpp (/ (vector-length data) (* width (car (gimp-drawable-height drw))))))
    (close-input-port port)
    (let loop ((i 0))
      (if (< (* i bpp) (vector-length data))
          (let ((pixel (make-vector bpp 0)))
            (let copy ((k 0))
              (if (< k bpp)
                  (begin (vector-set! pixel k (vector-ref data (+ (* i bpp) k)))
                         (copy (+ k 1)))))
            (gimp-drawable-set-pixel drw (modulo i width) (quotient i width) bpp pixel)
            (loop (+ i 1)))))))

; Opening the fixture, its drawable, running the filter and the scene-setting
; steps that differ between hosts (lumitone-to-precision) come from the
; host's dialect (lumitone_session/dialect-gimp2.scm), loaded first; the
; other steps read the same on every host: scene.scm.

; What the host database knows about PROCEDURE: its info, every parameter
; and the plug-ins that registered it under LABEL.
(define (lumitone-describe procedure label)
  (let ((info (gimp-procedural-db-proc-info procedure)))
    (for-each (lambda (key value) (lumitone-say key (lumitone->string value)))
              '("blurb" "help" "author" "copyright" "date" "type" "params" "return-values")
              info)
    (let loop ((i 0))
      (if (< i (nth 6 info))
          (begin
            (lumitone-say (string-append "param" (number->string i))
                          (lumitone->string (gimp-procedural-db-proc-arg procedure i)))
            (loop (+ i 1))))))
  (let ((query (gimp-plugins-query label)))
    (lumitone-say "plug-ins" (lumitone->string (nth 0 query)))
    (lumitone-say "menu-path" (lumitone->string (nth 1 query)))
    (lumitone-say "location" (lumitone->string (nth 5 query)))
    (lumitone-say "image-types" (lumitone->string (nth 7 query)))
    (lumitone-say "procedure" (lumitone->string (nth 11 query)))))
