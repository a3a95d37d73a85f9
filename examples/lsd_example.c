/* Detect line segments in an 8-bit binary PGM image with the C library and
 * print them with the time the detection took.
 *
 *   lsd_example IMAGE.pgm
 */
/* clock_gettime is POSIX: asked for, so that -std=c99 builds it too */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "lsd.h"

static double *read_pgm(const char *path, int *X, int *Y) {
  FILE *f = fopen(path, "rb");
  int maxval, c;
  if (!f) return NULL;
  if (fscanf(f, "P5 %d %d %d", X, Y, &maxval) != 3 || maxval != 255 || *X <= 0 || *Y <= 0 ||
      (double)*X * *Y > 1e9) {
    fclose(f);
    return NULL;
  }
  fgetc(f); /* the single white space after the header */
  double *img = malloc(sizeof(double) * (size_t)*X * (size_t)*Y);
  for (size_t i = 0; img && i < (size_t)*X * (size_t)*Y; i++) {
    if ((c = fgetc(f)) == EOF) {
      free(img);
      img = NULL;
      break;
    }
    img[i] = c; /* pixel (x, y) = img[x + y * X]: raster order */
  }
  fclose(f);
  return img;
}

int main(int argc, char **argv) {
  int X, Y, n;
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE.pgm\n", argv[0]);
    return 2;
  }
  double *img = read_pgm(argv[1], &X, &Y);
  if (!img) {
    fprintf(stderr, "%s: cannot read an 8-bit binary PGM image\n", argv[1]);
    return 1;
  }

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  double *seg = lsd(&n, img, X, Y);
  clock_gettime(CLOCK_MONOTONIC, &t1);

  printf("# x1 y1 x2 y2 width p -log10(NFA)\n");
  for (int i = 0; i < n; i++) {
    const double *s = seg + 7 * i;
    printf("%.3f %.3f %.3f %.3f %.3f %.5f %.3f\n", s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
  }
  fprintf(stderr, "%s: %d x %d pixels, %d segments in %.1f ms\n", argv[1], X, Y, n,
          (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
  free(seg);
  free(img);
  return 0;
}
