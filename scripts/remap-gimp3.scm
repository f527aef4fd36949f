; Script-Fu 3 for scripts/install.sh on GIMP 3: runs Mean Hue Remap on a file
; (the demo: on the gray sample picture docs/before.png). Messages starting
; with "lumitone:" are meant for the user.

(define (lumitone-tell text) (gimp-message (string-append "lumitone: " text)))

(define (lumitone-convert input output)
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE input))))
    (if (> (vector-length (car (gimp-image-get-layers img))) 1)
        (gimp-image-merge-visible-layers img CLIP-TO-IMAGE))
    ; A grayscale or indexed image can't hold the colours.
    (if (not (= RGB (car (gimp-image-get-base-type img))))
        (begin
          (lumitone-tell "converted the image to RGB first, so that the colours show")
          (gimp-image-convert-rgb img)))
    (let ((drw (vector-ref (car (gimp-image-get-layers img)) 0)))
      (gimp-layer-resize-to-image-size drw)
      (mean-hue-remap #:run-mode RUN-NONINTERACTIVE #:image img #:drawables (vector drw))
      (gimp-file-save RUN-NONINTERACTIVE img output -1))
    (gimp-image-delete img)))
