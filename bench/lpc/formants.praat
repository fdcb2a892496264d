# Burg formants of a sound: one line per frame, "time F1 B1 F2 B2 F3 B3" in Hz.
form Formants
  sentence file
  real ceiling 5000
endform
Read from file: file$
To Formant (burg): 0, 5, ceiling, 0.025, 50
n = Get number of frames
for i to n
  t = Get time from frame number: i
  line$ = fixed$ (t, 4)
  for k to 3
    f = Get value at time: k, t, "hertz", "linear"
    b = Get bandwidth at time: k, t, "hertz", "linear"
    line$ = line$ + " " + fixed$ (f, 2) + " " + fixed$ (b, 2)
  endfor
  appendInfoLine: line$
endfor
