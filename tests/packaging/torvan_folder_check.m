function status = torvan_folder_check (images_dir)
  % Runs examples/torvan_folder.m on a folder of three photographs, a
  % colour copy of one (R = G = B), one broken file and one file that is
  % not an image, with two workers, and compares each result with a plain
  % torvan call in this process (for the copy, on the grey original).
  % Returns 0 when all agree, 1 otherwise, 77 (skipped) without the
  % parallel package.
  try
    pkg load parallel
  catch
    printf ("the parallel package is not installed (Debian: octave-parallel): skipped\n");
    status = 77;
    return;
  end_try_catch

  folder = tempname ();
  mkdir (folder);
  unwind_protect
    names = {"camera.pgm", "chelsea-cat.pgm", "page.pgm"};
    for k = 1:numel (names)
      copyfile (fullfile (images_dir, names{k}), folder);
    endfor
    grey = imread (fullfile (images_dir, "camera.pgm"));
    imwrite (cat (3, grey, grey, grey), fullfile (folder, "camera-rgb.png"));
    fid = fopen (fullfile (folder, "broken.png"), "w"); fputs (fid, "not a PNG"); fclose (fid);
    fid = fopen (fullfile (folder, "notes.txt"), "w"); fputs (fid, "not an image"); fclose (fid);

    warning ("off", "torvan_folder:failed");
    [segments, files] = torvan_folder (folder, 2);

    status = 0;
    expected_files = fullfile (folder, [{"broken.png", "camera-rgb.png"}, names]);
    if (! isequal (files, expected_files))
      printf ("FAIL  files: %s\n", strjoin (files, ", "));
      status = 1;
      return;
    endif
    if (! isequal (segments{1}, []))
      printf ("FAIL  the broken file gave a result\n");
      status = 1;
    endif
    originals = [{fullfile(images_dir, "camera.pgm")}, files(3:end)];
    for k = 2:numel (files)
      s = torvan (double (imread (originals{k - 1}))', 0.8, 0.6);
      ok = columns (s) > 0 && isequal (segments{k}, s);
      [~, name, ext] = fileparts (files{k});
      printf ("%s  %s: %d segments\n", ifelse (ok, "ok  ", "FAIL"), [name ext], columns (segments{k}));
      status = max (status, ! ok);
    endfor
  unwind_protect_cleanup
    confirm_recursive_rmdir (false, "local");
    rmdir (folder, "s");
  end_unwind_protect
endfunction

function s = ifelse (c, a, b)
  if (c), s = a; else, s = b; endif
endfunction
