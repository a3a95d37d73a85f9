% octave_compare(mexdir, scenedir, outdir)
%
% Times torvan against what an Octave user would otherwise reach for: the
% image package's edge (Canny) followed by hough, houghpeaks and
% houghlines, on the same images in the same run, and prints the ratio.
% Every time is the best of three runs.  Writes outdir/compare-SCENE.png:
% the segments torvan finds (left) and the Hough pipeline's (right) on the
% 1024 x 1024 scenes.
%
% The Hough pipeline's settings are those of the usual recipe: Canny with
% its automatic thresholds, the full -90..89 degree Hough transform, the
% 100 strongest peaks above 30 % of the largest, segments of at least 7
% pixels with gaps of up to 5 filled.  torvan runs with its defaults
% (scale 0.8, sigma_scale 0.6).
%
% Run with the benchmark scenes written by write_scenes (bench/run.sh does
% both); exits with status 1 when torvan or the image package is missing.
function octave_compare(mexdir, scenedir, outdir)
  addpath(mexdir);
  if exist('torvan') ~= 3
    fprintf(2, 'torvan is not built in %s\n', mexdir);
    exit(1);
  end
  try
    pkg load image
  catch
    fprintf(2, 'the image package is missing (Debian: octave-image)\n');
    exit(1);
  end
  if ~exist(outdir, 'dir'), mkdir(outdir); end

  files = dir(fullfile(scenedir, '*.pgm'));
  names = sort({files.name});
  fprintf('\n== torvan against edge(Canny) + hough + houghpeaks + houghlines, ms (best of 3) ==\n');
  fprintf('torvan t1: one thread (LSD_THREADS=1); tN: all cores; ratio = Hough total / torvan t1\n');
  fprintf('(each stage its best run; total: the best run''s total; torvan timed with double(I)'')\n');
  fprintf('%-20s %9s %9s %9s | %8s %8s %8s %8s %9s | %7s | %7s %7s\n', 'image', 'pixels', 'torvan t1', ...
          'tN', 'canny', 'hough', 'peaks', 'lines', 'total', 'ratio', 'n_tv', 'n_hough');
  summary = {};
  for i = 1:numel(names)
    f = fullfile(scenedir, names{i});
    I = imread(f);

    % as a user calls it: the conversion to double and the transpose (torvan
    % takes x down the rows) timed with it, as edge converts I inside its own
    setenv('LSD_THREADS', '1');
    t_tv = inf;
    for r = 1:3
      tic; seg = torvan(double(I)'); t_tv = min(t_tv, toc);
    end
    unsetenv('LSD_THREADS');
    t_tvn = inf;
    for r = 1:3
      tic; seg = torvan(double(I)'); t_tvn = min(t_tvn, toc);
    end

    t = inf(1, 4);
    total = inf;
    for r = 1:3
      tic; BW = edge(I, 'Canny'); t1 = toc;
      tic; [H, T, R] = hough(BW); t2 = toc;
      tic; P = houghpeaks(H, 100, 'Threshold', ceil(0.3 * max(H(:)))); t3 = toc;
      tic; L = houghlines(BW, T, R, P, 'FillGap', 5, 'MinLength', 7); t4 = toc;
      t = min(t, [t1 t2 t3 t4]);
      total = min(total, t1 + t2 + t3 + t4);   % the best run's total
    end
    ratio = total / t_tv;
    fprintf('%-20s %9d %9.1f %9.1f | %8.1f %8.1f %8.1f %8.1f %9.1f | %7.1f | %7d %7d\n', names{i}, numel(I), ...
            1e3 * t_tv, 1e3 * t_tvn, 1e3 * t, 1e3 * total, ratio, columns(seg), numel(L));
    if rows(I) == 1024
      summary{end + 1} = sprintf('  %-44s %7.1f  >= 20.0  %s', [names{i} ': Hough pipeline / torvan t1'], ...
                                 ratio, ifelse_str(ratio >= 20, 'met', 'NOT met'));
      % what a user gets by default: every core
      ratio_n = total / t_tvn;
      summary{end + 1} = sprintf('  %-44s %7.1f  >= 20.0  %s', [names{i} ': Hough pipeline / torvan tN'], ...
                                 ratio_n, ifelse_str(ratio_n >= 20, 'met', 'NOT met'));
      picture(I, seg, L, fullfile(outdir, ['compare-' strrep(names{i}, '.pgm', '.png')]));
    end
  end
  fprintf('\n== torvan targets (1024 x 1024) ==\n');
  fprintf('%s\n', summary{:});
end

function s = ifelse_str(c, a, b)
  if c, s = a; else, s = b; end
end

% Left: torvan's segments; right: the Hough pipeline's; both over the image.
function picture(I, seg, L, file)
  base = 0.55 * double(I) / 255 + 0.2;
  left = draw(base, seg(1, :) + 1, seg(2, :) + 1, seg(3, :) + 1, seg(4, :) + 1);   % x is the column
  p1 = reshape([L.point1], 2, []);
  p2 = reshape([L.point2], 2, []);
  right = draw(base, p1(1, :), p1(2, :), p2(1, :), p2(2, :));
  gap = ones(rows(I), 16, 3);
  both = [left gap right];
  imwrite(both, file);
  printf('wrote %s\n', file);
  % and at half size, for documents
  small = imresize(both, 0.5, 'bilinear');
  small = min(max(small, 0), 1);
  half = strrep(file, '.png', '-half.jpg');
  imwrite(small, half, 'Quality', 85);
  printf('wrote %s\n', half);
end

% Red segments from (c1, r1) to (c2, r2), 1-based column and row.
function rgb = draw(base, c1, r1, c2, r2)
  R = base; G = base; B = base;
  [h, w] = size(base);
  for k = 1:numel(c1)
    n = ceil(max(abs(c2(k) - c1(k)), abs(r2(k) - r1(k)))) + 1;
    c = round(linspace(c1(k), c2(k), n));
    r = round(linspace(r1(k), r2(k), n));
    ok = c >= 1 & c <= w & r >= 1 & r <= h;
    idx = sub2ind([h w], r(ok), c(ok));
    R(idx) = 1; G(idx) = 0; B(idx) = 0;
  end
  rgb = cat(3, R, G, B);
end
