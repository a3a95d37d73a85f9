/*
 * lsd_detail.h - the detector's internal types and stages, for C++ callers
 * (the MEX gateway, the command-line tool, tests and benchmarks).
 *
 * Everything here reports a failure by throwing lsdcore::lsd_error, whose
 * what() is the message without the "LSD Error: " prefix, after releasing
 * whatever the failing call had allocated.  The C entry points of lsd.h
 * turn that exception into the message on stderr and exit status 1.
 */
#ifndef LSD_DETAIL_H
#define LSD_DETAIL_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace lsdcore {

/* ------------------------------------------------------------------ */
/* Errors                                                              */

class lsd_error : public std::runtime_error {
public:
  explicit lsd_error(const std::string &msg) : std::runtime_error(msg) {}
};

/* Throws lsd_error(msg). */
[[noreturn]] void error(const char *msg);

/* ------------------------------------------------------------------ */
/* Markers                                                             */

constexpr double NOTDEF = -1024.0;
constexpr unsigned char NOTUSED = 0;
constexpr unsigned char USED = 1;

/* ------------------------------------------------------------------ */
/* Types                                                               */

struct ntuple_list_s {
  unsigned int size;
  unsigned int max_size;
  unsigned int dim;
  double *values;
};
typedef ntuple_list_s *ntuple_list;

struct image_char_s {
  unsigned char *data;
  unsigned int xsize, ysize;
};
typedef image_char_s *image_char;

struct image_int_s {
  int *data;
  unsigned int xsize, ysize;
};
typedef image_int_s *image_int;

struct image_double_s {
  double *data;
  unsigned int xsize, ysize;
};
typedef image_double_s *image_double;

struct point {
  int x, y;
};

struct coord_list {
  int x, y;
  coord_list *next;
};

struct rect {
  double x1, y1, x2, y2; /* first and second end point of the central line */
  double width;          /* full width across the segment */
  double x, y;           /* centre */
  double theta;          /* orientation */
  double dx, dy;         /* cos(theta), sin(theta) */
  double prec;           /* angle tolerance */
  double p;              /* probability of a pixel being aligned: prec/pi */
};

struct rect_iter {
  double vx[4]; /* corners, in scan order */
  double vy[4];
  double ys, ye; /* y limits of the current column */
  int x, y;      /* current position */
};

/* ------------------------------------------------------------------ */
/* Lists and images                                                    */

ntuple_list new_ntuple_list(unsigned int dim);
void enlarge_ntuple_list(ntuple_list n_tuple);
void free_ntuple_list(ntuple_list in);
void add_7tuple(ntuple_list out, double v1, double v2, double v3, double v4,
                double v5, double v6, double v7);

image_char new_image_char(unsigned int xsize, unsigned int ysize);
image_char new_image_char_ini(unsigned int xsize, unsigned int ysize,
                              unsigned char fill_value);
void free_image_char(image_char i);

image_int new_image_int(unsigned int xsize, unsigned int ysize);

image_double new_image_double(unsigned int xsize, unsigned int ysize);
image_double new_image_double_ptr(unsigned int xsize, unsigned int ysize,
                                  double *data);
void free_image_double(image_double i);

int double_equal(double a, double b);

/* ------------------------------------------------------------------ */
/* Stages                                                              */

void gaussian_kernel(ntuple_list kernel, double sigma, double mean);
image_double gaussian_sampler(image_double in, double scale,
                              double sigma_scale);

image_double ll_angle(image_double in, double threshold, coord_list **list_p,
                      void **mem_p, image_double *modgrad,
                      unsigned int n_bins);

int isaligned(int x, int y, image_double angles, double theta, double prec);
double angle_diff(double a, double b);
double angle_diff_signed(double a, double b);
void region_grow(int x, int y, image_double angles, point *reg, int *reg_size,
                 double *reg_angle, image_char used, double prec);

double get_theta(point *reg, int reg_size, double x, double y,
                 image_double modgrad, double reg_angle, double prec);
void region2rect(point *reg, int reg_size, image_double modgrad,
                 double reg_angle, double prec, double p, rect *rec);

double inter_low(double x, double x1, double y1, double x2, double y2);
double inter_hi(double x, double x1, double y1, double x2, double y2);
rect_iter *ri_ini(const rect *r);
void ri_inc(rect_iter *i);
int ri_end(const rect_iter *i);
void ri_del(rect_iter *iter);

double log_gamma_lanczos(double x);
double log_gamma_windschitl(double x);
double nfa(int n, int k, double p, double logNT);
double rect_nfa(const rect *rec, image_double angles, double logNT);

void rect_copy(const rect *in, rect *out);
double rect_improve(rect *rec, image_double angles, double logNT,
                    double log_eps);

double dist(double x1, double y1, double x2, double y2);
int reduce_region_radius(point *reg, int *reg_size, image_double modgrad,
                         double reg_angle, double prec, double p, rect *rec,
                         image_char used, image_double angles,
                         double density_th);
int refine(point *reg, int *reg_size, image_double modgrad, double reg_angle,
           double prec, double p, rect *rec, image_char used,
           image_double angles, double density_th);

/* ------------------------------------------------------------------ */
/* Detection                                                           */

/* LineSegmentDetection of lsd.h, throwing lsd_error instead of ending the
 * process.  Nothing it allocated survives a throw. */
double *line_segment_detection(int *n_out, double *img, int X, int Y,
                               double scale, double sigma_scale, double quant,
                               double ang_th, double log_eps,
                               double density_th, int n_bins, int **reg_img,
                               int *reg_x, int *reg_y);

/* The pixels a detection of an X x Y image with these values analyses,
 * after the checks it makes of them before it allocates any image: the
 * same failures, in the same order and words (the image itself and n_out
 * aside).  With more than 65534 bins the detection checks the Gaussian
 * kernel only once its sub-sampled image is made; it is not checked here
 * then. */
size_t analysed_pixels(int X, int Y, double scale, double sigma_scale, double quant, double ang_th, double density_th,
                       int n_bins);

/* Threads a detection uses: LSD_THREADS when it holds a whole number of
 * at least 1, otherwise every core the system reports.  Read at every
 * call; the results do not depend on it. */
unsigned int thread_count();

/* Threads that may process seeds speculatively: LSD_SEED_THREADS when it
 * holds a whole number of at least 1, otherwise 1 (the seeds run on the
 * calling thread); never more than thread_count().  Read at every call. */
unsigned int seed_thread_count();

/* Seeds each thread of the seed loop must have at least (2048 unless
 * set): with fewer, the seeds run on the calling thread.  Tests and the
 * fuzzer set it low so that small images take the threaded path too. */
void set_min_seeds_per_thread(unsigned long n);

/* The most memory gaussian_sampler's tables of every output's kernel may
 * take: beyond it each kernel is made where it is used (the same values,
 * single-threaded).  By default 64 MiB or the output image's size,
 * whichever is larger; SIZE_MAX restores that.  Tests set 0 to run the
 * other way. */
void set_kernel_table_limit(size_t bytes);

/* Whether the passes that have a 256-bit form use it where the processor
 * has AVX2 (true, the default) or keep to their 128-bit form (false); the
 * results are the same either way.  Tests compare the two. */
void set_wide_vectors(bool on);

/* The detector's own counts of a rectangle: n, its positions inside the
 * image, and k[j], those aligned with its theta up to precs[j], for m of
 * 1, 5 or 6 tolerances (the counts rect_nfa makes, for each tolerance).
 * trial_rect_counts makes them (for r->prec) through the table the
 * rectangle improvement builds for `outer`, of at most `cap` positions;
 * r need not lie within outer. */
void rect_counts(const rect *r, image_double angles, const double *precs, int m, int *n, int *k);
void trial_rect_counts(const rect *outer, const rect *r, image_double angles, size_t cap, int *n, int *k);

/* The driver's own region growing on `angles` (each NOTDEF, NaN or in
 * [-pi, pi], as ll_angle makes them), every pixel with an angle free: the
 * region grown from (x, y) at tolerance prec, in the order its
 * pixels joined, and the angle region_grow ends with.  The driver decides
 * most alignment tests from the pixels' directions, made here from the
 * angles, except for the pixels `undirected` marks (null: none), which get
 * none; these are region_grow's results all the same.
 * driver_region_opposed grows the same region at grow_prec and tells
 * whether angle_diff(theta, its angle) > prec, as the driver decides it
 * when fitting the region's rectangle. */
void driver_region_grow(int x, int y, image_double angles, const unsigned char *undirected, double prec, point *reg,
                        int *reg_size, double *reg_angle);
int driver_region_opposed(int x, int y, image_double angles, double grow_prec, double theta, double prec);

/* The seeds the driver takes without growing them, on `angles` with the
 * directions and free pixels of driver_region_grow: lone[i] is set where
 * pixel i stays alone whenever it is grown at tolerance prec, as the
 * driver finds it with `threads` threads over the whole image (a
 * detection looks at a few rows first, and marks the others only where
 * many pixels are such). */
void driver_lone_seeds(image_double angles, const unsigned char *undirected, double prec, unsigned int threads,
                       unsigned char *lone);

/* ll_angle's gradient pass with the directions the driver keeps: the angle
 * of every pixel (or NOTDEF), and the cosine and sine of it in units of
 * 1/32767, both 0 for a pixel with no direction; with `magnitudes`, the
 * gradient magnitudes too. */
void gradient_directions(image_double in, double threshold, double *angles, std::int16_t *c, std::int16_t *s,
                         double *magnitudes = nullptr);

/* The driver's list of seeds for `in` at n_bins bins (at most 65534) with
 * `threads` threads: the pixels x + y * xsize in the order ll_angle's list
 * holds those of them with an angle.  Writes them to list (room for every
 * pixel) and returns their number. */
size_t driver_seed_order(image_double in, double threshold, unsigned int n_bins, unsigned int threads,
                         std::uint32_t *list);

/* line_segment_detection without the region label image, reporting how
 * long its stages took, in seconds: sub-sampling, gradient (with the pixel
 * states), ordering of the seeds, region growing (the seed loop less the
 * rectangle work) and rectangles (region2rect, refine, rect_improve and
 * the records).  Where the gradient pass samples the rows it reads itself
 * (the usual case), sub-sampling is only the sampler's set-up and the rest
 * of it counts as gradient. */
#define LSD_DETAIL_STAGE_TIMES 1
struct stage_times {
  double sample, gradient, order, grow, rects;
};
double *line_segment_detection_timed(int *n_out, double *img, int X, int Y,
                                     double scale, double sigma_scale,
                                     double quant, double ang_th,
                                     double log_eps, double density_th,
                                     int n_bins, stage_times *times);

} // namespace lsdcore

#endif /* LSD_DETAIL_H */
