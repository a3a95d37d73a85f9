function [segments, files] = torvan_folder (folder, num_workers)
  % TORVAN_FOLDER  Detect the line segments of every image in a folder, in parallel.
  %
  %   [SEGMENTS, FILES] = TORVAN_FOLDER (FOLDER) runs torvan on every PNG,
  %   JPEG, PGM, PPM and TIFF image in FOLDER, one worker process per core,
  %   with parcellfun of Octave's parallel package (Debian: octave-parallel).
  %   FILES{k} is the k-th image (sorted by name) and SEGMENTS{k} its 7-by-N
  %   result, exactly as torvan (double (imread (FILES{k}))', 0.8, 0.6) would
  %   give it; colour images are turned into grey first with
  %   0.299 R + 0.587 G + 0.114 B in double, a pixel with R = G = B keeping
  %   its value, as torvan-detect does.  An image that cannot be read or analysed
  %   gets [] and a warning naming it; the others go on.
  %
  %   TORVAN_FOLDER (FOLDER, NUM_WORKERS) uses NUM_WORKERS processes.
  %
  %   The workers are copies of this Octave (fork), so they see torvan on
  %   the same path.  torvan keeps no state between calls, so the images
  %   can be shared out in any way: over processes here, or over the jobs
  %   of a cluster scheduler, each job running this function (or plain
  %   torvan calls) on its own part of the list.
  %
  %   Example
  %     pkg load torvan                 % or addpath of the build's mex folder
  %     [s, f] = torvan_folder ('photos');
  %     for k = 1:numel (f), printf ('%s: %d segments\n', f{k}, columns (s{k})); end

  if (nargin < 2)
    num_workers = nproc ();
  endif
  pkg load parallel

  files = {};
  for ext = {'png', 'jpg', 'jpeg', 'pgm', 'ppm', 'tif', 'tiff'}
    for pattern = {ext{1}, upper(ext{1})}
      list = dir (fullfile (folder, ['*.' pattern{1}]));
      list = list(! [list.isdir]);
      if (! isempty (list))
        files = [files, fullfile(folder, {list.name})];
      endif
    endfor
  endfor
  files = unique (files);   % sorted; a name matched in both cases once

  segments = {};
  if (! isempty (files))
    segments = parcellfun (num_workers, @detect_one, files, ...
                           'UniformOutput', false, 'ErrorHandler', @failed, ...
                           'VerboseLevel', 0);
  endif
endfunction

function s = detect_one (file)
  img = double (imread (file));
  if (ndims (img) == 3)
    % grey as torvan-detect makes it: a pixel with R = G = B keeps its value
    r = img(:, :, 1);  g = img(:, :, 2);  b = img(:, :, 3);
    img = 0.299 * r + 0.587 * g + 0.114 * b;
    same = r == g & g == b;
    img(same) = r(same);
  endif
  s = torvan (img', 0.8, 0.6);   % x along the width
endfunction

function s = failed (err, file)
  warning ('torvan_folder:failed', '%s: %s', file, err.message);
  s = [];
endfunction
