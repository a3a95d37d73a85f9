/*
 * lsd.h - line segment detection.
 *
 * Finds straight line segments in a grey-level image with an a contrario
 * detector: gradients, region growing, rectangle approximation and
 * validation by the number of false alarms (NFA).
 *
 * Images are arrays of doubles with pixel (x, y) at img[x + y * X].
 *
 * Every entry point returns a heap array of n_out records of seven doubles,
 *     x1 y1 x2 y2 width p log_nfa
 * one record after the other, which the caller releases with free().  The
 * end points are in pixels of the input image, with the centre of pixel
 * (0, 0) as the origin, x along the first index and y along the second.
 * `p` is the angle precision (tolerance / pi) and `log_nfa` is -log10(NFA):
 * larger is more significant.
 *
 * On a bad argument or exhausted memory these C entry points print
 * "LSD Error: <message>" on the standard error stream and end the process
 * with exit status 1, through exit (detections still running on other
 * threads, or in exit handlers, are unharmed).  C++ callers that want to
 * carry on use the throwing entry in lsd_detail.h instead.
 *
 * Besides the checks of each value, a sub-sampling Gaussian of more than
 * 1,048,576 taps a side (sigma = sigma_scale / scale, or sigma_scale when
 * scale > 1, reaching about 3.7 sigma to each side) is refused with
 * "gaussian_sampler: the Gaussian kernel size exceeds the handled size.":
 * it is wider than any image that fits in memory.
 */
#ifndef LSD_H
#define LSD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Full control over every tuning value.
 *
 *   n_out        receives the number of records (must be given)
 *   img, X, Y    input image, X pixels along x and Y along y
 *   scale        sub-sampling factor (1.0: analyse the image as it is)
 *   sigma_scale  Gaussian sigma factor of the sub-sampling
 *   quant        bound of the gradient quantisation error (threshold)
 *   ang_th       angle tolerance in degrees, in (0, 180)
 *   log_eps      detection threshold on -log10(NFA)
 *   density_th   minimal density of region points in the rectangle, [0, 1]
 *   n_bins       number of bins of the gradient pseudo-ordering
 *   reg_img      when reg_img, reg_x and reg_y are all given: receives the
 *   reg_x, reg_y region label image (free() it) and its sizes; 0 marks no
 *                segment, k a pixel of the k-th record
 */
double *LineSegmentDetection(int *n_out, double *img, int X, int Y,
                             double scale, double sigma_scale, double quant,
                             double ang_th, double log_eps, double density_th,
                             int n_bins, int **reg_img, int *reg_x,
                             int *reg_y);

/* sigma_scale 0.6, quant 2.0, ang_th 22.5, log_eps 0, density_th 0.7,
 * n_bins 1024, with a region label image when the pointers are given. */
double *lsd_scale_region(int *n_out, double *img, int X, int Y, double scale,
                         int **reg_img, int *reg_x, int *reg_y);

/* lsd_scale_region without the region label image. */
double *lsd_scale(int *n_out, double *img, int X, int Y, double scale);

/* lsd_scale with scale 0.8. */
double *lsd(int *n_out, double *img, int X, int Y);

#ifdef __cplusplus
}
#endif

#endif /* LSD_H */
