#include <stdio.h>
#include <stdlib.h>
#include "lsd.h"

int main(void) {
  enum { X = 64, Y = 48 };  /* a bright square on a dark ground */
  static double img[X * Y]; /* pixel (x, y) is img[x + y * X] */
  for (int y = 12; y < 36; y++)
    for (int x = 20; x < 44; x++) img[x + y * X] = 255.0;
  int n;
  double *seg = lsd(&n, img, X, Y); /* n records of 7 doubles each */
  for (const double *s = seg; s < seg + 7 * n; s += 7)
    printf("(%4.1f, %4.1f) to (%4.1f, %4.1f)  width %.1f  -log10(NFA) %.0f\n",
           s[0], s[1], s[2], s[3], s[4], s[6]);
  free(seg);
  return 0;
}
