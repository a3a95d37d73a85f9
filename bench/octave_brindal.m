% octave_brindal(mexdir)
%
% Times brindal where users call it, in Octave: a first call on a fresh
% cache and the same call again, on sweeps shaped like sweep_bench's
% (paths as random walks over a smooth image with noise, every piece in
% the room of the start level), best of three of each.  Adds what the
% host does around the core: handing over the inputs, making the output,
% allocating the cache.
function octave_brindal(mexdir)
  addpath(mexdir);
  if exist('brindal') ~= 3
    fprintf(2, 'brindal is not built in %s\n', mexdir);
    exit(1);
  end
  rand('seed', 7);
  % name, num_levels, start_level, rows, strips, paths, offsets, max_slope
  cases = {'sweep-256x32', 6, 6, 512, 16, 256, 32, 1.0; ...
           'sweep-1024x64', 7, 7, 1024, 8, 1024, 64, 0.5};
  fprintf('\n== brindal in Octave: first call on a fresh cache, the same call again (best of 3) ==\n');
  fprintf('%-15s %9s %10s %9s %10s\n', 'scenario', 'first ms', 'repeat ms', 'first/rep', 'fill');
  for k = 1:rows(cases)
    [name, nl, sl, nrows, strips, paths, offs, ms] = cases{k, :};
    steps = 2^(nl - 1);
    cols = strips * steps + 1;
    samples = sin(0.05 * (0:nrows - 1)') * cos(0.03 * (0:cols - 1)) + 0.1 * rand(nrows, cols);
    reach = floor(2^(sl - 1) * ms);
    lo = 1;
    hi = nrows - offs - 2;
    positions = zeros(paths, strips + 1);
    for p = 1:paths
      row = lo + (hi - lo) * rand();
      for i = 1:strips + 1
        positions(p, i) = row;
        row = min(hi, max(lo, floor(row) + floor((2 * rand() - 1) * reach))) + 0.5 * rand();
      end
    end
    args = {sl, nl, ms, 0, offs, 0, positions, samples, 0, strips};
    first = Inf;
    again = Inf;
    for rep = 1:3
      brindal();
      tic; s1 = brindal(args{:}); first = min(first, toc);
      tic; [s2, fill] = brindal(args{:}); again = min(again, toc);
      if ~isequal(s1, s2)
        fprintf(2, '%s: the repeated call gave other sums\n', name);
        exit(1);
      end
    end
    brindal();
    fprintf('%-15s %9.2f %10.3f %9.1f %10d\n', name, 1e3 * first, 1e3 * again, first / again, fill);
  end
end
