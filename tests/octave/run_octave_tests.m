function status = run_octave_tests(file)
  % RUN_OCTAVE_TESTS  Runs the %!test blocks of FILE, prints the failing
  % ones and a closing "N passed, N failed" line; returns 0 when every
  % block passed (and there was at least one), 1 otherwise.
  [passed, total] = test(file, 'quiet', stdout);
  printf('%d passed, %d failed\n', passed, total - passed);
  status = double(total == 0 || passed ~= total);
end
