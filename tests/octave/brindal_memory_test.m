% The process's resident memory stays flat over many thousands of calls:
% computing calls, refused calls of every kind, failed cache allocations,
% releases and unloads of caches of a few MB each.  Each kind of leak
% the module could have (per call, per failed allocation, per cache) would
% add up to many MB here.

%!function mb = resident_mb()
%!  % Resident set size of this Octave process, in MiB.
%!  pages = sscanf(fileread('/proc/self/statm'), '%d');
%!  mb = pages(2) * 4096 / 2^20;
%!endfunction

%!function churn(rounds, good, bad, big, huge)
%!  for r = 1:rounds
%!    % Computing calls: fill, read back, clear.
%!    brindal(good{:});
%!    brindal(good{:});
%!    g = good;  g{9} = 1;
%!    brindal(g{:});
%!    % Every kind of refusal.
%!    for b = 1:numel(bad)
%!      try
%!        brindal(bad{b}{:});
%!      catch
%!      end
%!    end
%!    try
%!      x = brindal(); %#ok<NASGU>
%!    catch
%!    end
%!    % A cache that cannot be had: the two small tables come first.
%!    brindal();
%!    for h = 1:10
%!      try
%!        brindal(huge{:});
%!      catch
%!      end
%!    end
%!    % A cache of some MB, made and released, or dropped by unloading.
%!    if mod(r, 20) == 0
%!      brindal(big{:});
%!      if mod(r, 40) == 0
%!        clear brindal
%!      else
%!        brindal();
%!      end
%!    end
%!  end
%!endfunction

%!test
%! if !exist('/proc/self/statm', 'file')
%!   warning('no /proc/self/statm: memory not measured');
%!   return;
%! end
%! samples = 10 * (0:5)' + (0:4);
%! good = {2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], samples, 0, 2};
%! with = @(a, i, v) [a(1:i - 1), {v}, a(i + 1:end)];
%! bad = {with(good, 1, NaN), with(good, 2, 40), with(good, 3, Inf), with(good, 5, 2^31), ...
%!        with(good, 7, [1 1 5]), with(good, 7, [0 9 1]), with(good, 6, 1), with(good, 10, 1), ...
%!        with(good, 10, 2^62), with(good, 8, single(samples)), with(good, 1, 'x'), good(1:3)};
%! % Cache of 2000 strips: 204000 cells, a table of 1.6 MB and a fill list
%! % of 1.6 MB.
%! big = with(good, 10, 2000);
%! % num_levels 31 over one strip-less path: 6e17 bytes asked for.
%! huge = {1, 31, 0, 0, 1, 0, [0; 1], samples, 0, 1e6};
%! brindal();
%! churn(40, good, bad, big, huge);     % warm-up: Octave's own caches settle
%! before = resident_mb();
%! churn(2000, good, bad, big, huge);   % ~60000 calls, 100 caches of 5 MB
%! after = resident_mb();
%! brindal();
%! printf('resident memory: %.1f MiB before, %.1f MiB after\n', before, after);
%! assert(after - before < 1, sprintf('grew by %.2f MiB', after - before));
