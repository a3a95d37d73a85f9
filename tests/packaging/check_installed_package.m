function failures = check_installed_package (version, image_file, cli_records)
  % Checks the installed torvan package in this Octave session; returns the
  % number of failed checks.  CLI_RECORDS is the text output of
  % torvan-detect --quant 0 on IMAGE_FILE.
  failures = 0;

  pkg load torvan
  desc = pkg ("describe", "torvan");
  failures += check (strcmp (desc{1}.version, version), sprintf ("package version %s", version));
  failures += check (! isempty (strfind (which ("torvan"), "torvan-")), "torvan comes from the package");
  failures += check (! isempty (strfind (which ("brindal"), "torvan-")), "brindal comes from the package");

  % the documented first call, on a real photograph
  s = torvan (double (imread (image_file))', 0.8, 0.6);
  expected = read_records (cli_records);
  failures += check (columns (s) > 100 && isequal (s, expected),
         sprintf ("torvan finds the %d segments of the command-line tool, bit for bit", columns (expected)));

  [sums, counter] = brindal (2, 2, 1, 0, 2, 0, [0 1 2; 2.5 2 1], 10 * (0:5)' + (0:4), 1, 2);
  failures += check (isequal (sums, [38 78 73 113]) && counter == 0, "brindal worked example");
  brindal ();

  failures += check (! isempty (strfind (help ("torvan"), "Detect straight line segments")), "help torvan");
  failures += check (! isempty (strfind (help ("brindal"), "Sums of line integrals")), "help brindal");

  [n, nmax] = test ("torvan", "quiet");
  failures += check (nmax > 0 && n == nmax, sprintf ("test torvan: %d of %d", n, nmax));
  [n, nmax] = test ("brindal", "quiet");
  failures += check (nmax > 0 && n == nmax, sprintf ("test brindal: %d of %d", n, nmax));

  out = evalc ("pkg test torvan");
  pass = regexp (out, 'PASS\s+(\d+)', "tokens", "once");
  fail = regexp (out, 'FAIL\s+(\d+)', "tokens", "once");
  failures += check (! isempty (pass) && str2double (pass{1}) > 0 && (isempty (fail) || str2double (fail{1}) == 0),
         sprintf ("pkg test torvan: %s passed, %s failed", ...
                  ifelse_str (pass), ifelse_str (fail)));

  pkg unload torvan
  failures += check (isempty (which ("torvan")), "pkg unload removes torvan from the path");
endfunction

function failed = check (ok, what)
  failed = ! ok;
  printf ("%s  %s\n", ifelse_ok (ok), what);
endfunction

function s = ifelse_ok (ok)
  if (ok), s = "ok  "; else, s = "FAIL"; endif
endfunction

function s = ifelse_str (tok)
  if (isempty (tok)), s = "0"; else, s = tok{1}; endif
endfunction
