#!/usr/bin/env python3
"""nimbrel as a production line and a script use it: one status per outcome, verify, a digest tied
to the image, --skip-same, one JSON object for every command, a manual with every option, and
paths taken from the folder the command was started in.

  test_production.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import hashlib
import json
import os
import re
import shutil
import subprocess

import cli_support as support
from cli_support import BACKUP_SIZE, IMAGE_AREA, CliTest, after_update, patterned, random_flash

COMMON_FIELDS = {"command", "outcome", "status", "reason", "seconds"}
OUTCOMES = {0: "done", 1: "failed", 2: "bad input", 3: "no adapter", 4: "network", 5: "write-protected",
            130: "stopped"}


class Statuses(CliTest):
    def test_every_command_one_status_and_one_json_object(self):
        image = patterned(3000)
        before = random_flash(20, target_id=0x21)
        holding = after_update(before, image, 0x21)
        rows = [
            # name, sim.conf, the flash, arguments, status, fields the JSON must hold
            ("probe", "", before, ["probe"], 0, {"target_id": 0x21, "library": True}),
            ("probe without an adapter", "adapter=0\n", before, ["probe"], 3, {"adapter": False, "library": True}),
            ("read", "", before, ["read", "out.bin"], 0, {"size": BACKUP_SIZE}),
            ("read into a folder", "", before, ["read", "adir"], 2, {}),
            ("update", "", before, ["update", "fw.bin", "--model", "alpha_race"], 0,
             {"target_id": 0x21, "image_size": 3000, "image_sha256": hashlib.sha256(image).hexdigest(),
              "read_back_sha256": hashlib.sha256(image).hexdigest()}),
            ("update that fails", "swap_read=10\n", before, ["update", "fw.bin", "--model", "alpha_race"], 1, {}),
            ("update of an empty image", "", before, ["update", "empty.bin", "--model", "alpha_race"], 2, {}),
            ("update without an accepted flash", "jedec=C84014\n", before,
             ["update", "fw.bin", "--model", "alpha_race"], 3, {}),
            ("verify of the image the flash holds", "", holding, ["verify", "fw.bin", "--model", "alpha_race"], 0,
             {"equal": True, "differences": 0}),
            ("verify of another image", "", before, ["verify", "fw.bin"], 1, {"equal": False}),
            ("restore", "", holding, ["restore", "backup.bin"], 0, {"size": BACKUP_SIZE}),
            ("restore of a write-protected flash", "protect=1C\n", holding, ["restore", "backup.bin"], 5, {}),
            ("releases of an empty catalogue", "", before, ["releases"], 0, {"releases": []}),
            ("download of a release the catalogue lacks", "", before, ["download", "v9", "alpha_race"], 2, {}),
            ("download from a server that is not there", "", before, ["download", "v1", "alpha_race"], 4,
             {"address": "https://127.0.0.1:1/alpha_race.zip"}),
        ]
        for name, conf, flash, args, status, fields in rows:
            with self.subTest(name):
                for as_json in (False, True):
                    work = self.work(conf, flash)
                    work.write("fw.bin", image)
                    work.write("empty.bin", b"")
                    work.write("backup.bin", bytes(before[:BACKUP_SIZE]))
                    (work.path / "adir").mkdir()
                    if args[0] == "download":
                        (work.path / "Data/Github/releases.json").write_text(json.dumps([{"tag_name": "v1", "assets": [
                            {"browser_download_url": "https://127.0.0.1:1/alpha_race.zip"}]}]))
                    done = work.run(*args, *(["--json"] if as_json else []))
                    self.expect_exit(done, status)
                    if not as_json:
                        continue
                    lines = done.stdout.splitlines()
                    self.assertEqual(len(lines), 1, done.stdout)
                    report = json.loads(lines[0])
                    self.assertLessEqual(COMMON_FIELDS, set(report))
                    self.assertEqual((report["command"], report["status"], report["outcome"]),
                                     (args[0], status, OUTCOMES[status]))
                    self.assertEqual(report["reason"] is None, status == 0, report["reason"])
                    self.assertEqual({key: report.get(key) for key in fields}, fields)
                    if name == "update that fails":
                        self.assertIn(f"nimbrel restore {report['backup']}", done.stderr)
                    if name == "read into a folder":
                        self.assertIn("adir is a folder", report["reason"])

    def test_usage_errors_with_json(self):
        work = self.work()
        rows = [(["verify"], "verify"), (["frobnicate"], None), (["update", "fw.bin"], "update")]
        for args, command in rows:
            with self.subTest(" ".join(args)):
                done = work.run(*args, "--json")
                self.expect_exit(done, 2)
                report = json.loads(done.stdout)
                self.assertEqual((report["status"], report["outcome"], report["command"]), (2, "bad input", command))

    def test_unknown_words_are_named(self):
        work = self.work()
        for args, said in [(["verfiy", "fw.bin"], "unknown command 'verfiy'"), (["-r", "x"], "unknown option -r")]:
            with self.subTest(args[0]):
                done = work.run(*args)
                self.expect_exit(done, 2)
                self.assertIn(said, done.stderr)
                self.assertNotIn("subcommand is required", done.stderr)


class Verify(CliTest):
    def test_verify_compares_byte_for_byte(self):
        image = patterned(IMAGE_AREA)
        holding = after_update(random_flash(21), image, 0x21)
        one_off = bytearray(image)
        one_off[0x1234] ^= 0x10
        rows = [
            # name, the image given, arguments, status, differences, the first
            ("the image the flash holds", image, ["--model", "alpha_race"], 0, 0, None),
            ("without a target id", image, [], 0, 0, None),
            ("one byte differs", bytes(one_off), [], 1, 1, 0x1234),
            ("another target id", image, ["--target-id", "0x22"], 1, 1, 0x010000),
            # The flash holds more than the image: an update of it would leave 0xFF after it.
            ("a shorter image", image[:1000], [], 1, sum(b != 0xFF for b in image[1000:]), 1000),
        ]
        for name, given, args, status, differences, first in rows:
            with self.subTest(name):
                work = self.work("trace=1\n", holding)
                work.write("given.bin", given)
                done = work.run("verify", "given.bin", *args, "--json")
                self.expect_exit(done, status)
                report = json.loads(done.stdout)
                self.assertEqual((report["differences"], report["first_difference"]), (differences, first))
                self.expect_bytes(work.flash(), holding)
                self.assertNotIn("tx=06", work.trace(), "verify enabled writing")
                text = work.run("verify", "given.bin", *args)
                self.assertEqual(text.stdout, "Verify success\n" if status == 0 else "Verify failed\n")
                if first is not None:
                    self.assertIn(f"the first at 0x{first:06X}", text.stderr)

    def test_a_digest_ties_the_image(self):
        image = patterned(3000)
        right = hashlib.sha256(image).hexdigest()
        before = random_flash(22)
        rows = [
            ("update, the right digest", ["update", "fw.bin", "--model", "alpha_race", "--sha256", right.upper()], 0),
            ("update, another digest", ["update", "fw.bin", "--model", "alpha_race", "--sha256", "0" * 64], 2),
            ("update, no digest at all", ["update", "fw.bin", "--model", "alpha_race", "--sha256", "abc"], 2),
            ("verify, another digest", ["verify", "fw.bin", "--sha256", "f" * 64], 2),
        ]
        for name, args, status in rows:
            with self.subTest(name):
                work = self.work(flash=before)
                work.write("fw.bin", image)
                done = work.run(*args)
                self.expect_exit(done, status)
                self.expect_bytes(work.flash(), after_update(before, image, 0x21) if status == 0 else bytes(before))
                if status == 2:
                    self.assertEqual(work.backups(), [])

    def test_skip_same_writes_nothing_when_the_flash_holds_the_image(self):
        image = patterned(5000)
        before = random_flash(23)
        holding = after_update(before, image, 0x21)
        model = ["--model", "alpha_race"]
        # The comparison comes before the look at the protection: a protected board that holds
        # the image is done, one that does not is refused with nothing touched.
        rows = [
            ("the image and id are there", "", holding, model, 0, True, holding),
            ("the id differs", "", holding, ["--target-id", "0x22"], 0, False, after_update(before, image, 0x22)),
            ("the image is not there", "", before, model, 0, False, holding),
            ("a write-protected board that holds them", "protect=1C\n", holding, model, 0, True, holding),
            ("a write-protected board that does not", "protect=1C\n", before, model, 5, False, before),
        ]
        for name, conf, flash, args, status, skipped, after in rows:
            with self.subTest(name):
                work = self.work("trace=1\n" + conf, flash)
                work.write("fw.bin", image)
                done = work.run("update", "fw.bin", *args, "--skip-same", "--json")
                self.expect_exit(done, status)
                self.assertEqual(json.loads(done.stdout)["skipped"], skipped)
                written = status == 0 and not skipped
                self.assertEqual("tx=06" in work.trace(), written)
                self.assertEqual(work.backups() != [], written)
                self.expect_bytes(work.flash(), after)


class Manual(CliTest):
    def test_the_manual_has_every_command_and_option_of_the_help(self):
        work = self.work()
        page = work.run("--manual")
        self.expect_exit(page, 0)
        (work.path / "nimbrel.1").write_text(page.stdout)
        rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou", str(work.path / "nimbrel.1")],
                                  capture_output=True, text=True, check=True)
        self.assertEqual(rendered.stderr, "", "groff warns about the page")
        manual = rendered.stdout
        listed = work.run("--help").stdout.split("Subcommands:")[1].split("Examples:")[0]
        commands = re.findall(r"^  (\w+) {2,}", listed, re.M)
        self.assertEqual(commands, ["probe", "adapters", "read", "update", "verify", "restore", "unprotect", "releases",
                                    "download"])
        sections = re.split(r"\n   nimbrel (?=\w+ )", "\n" + manual.split("\nCOMMANDS\n")[1].split("\nJSON OUTPUT\n")[0])
        by_command = {section.split()[0]: section for section in sections[1:]}
        for command in commands:
            with self.subTest(command):
                helped = work.run(command, "--help")
                self.expect_exit(helped, 0)
                described_options = helped.stdout.split("\nExample: ")[0]
                options = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", described_options)) - {"--help"}
                self.assertTrue(options, "no option found in the help")
                for option in options:
                    self.assertIn(option, by_command[command], f"{option} of {command} is not in the manual")
                # Help texts end their sentences.
                for line in described_options.splitlines():
                    described = re.match(r"^ +(?:-\S+|[A-Z]+)(?: [A-Z]+)?(?: REQUIRED)? {2,}(.+)$", line)
                    if described:
                        self.assertRegex(described.group(1), r"[.)]$", line)
        for section in ("EXIT STATUS", "JSON OUTPUT", "EXAMPLES", "ENVIRONMENT"):
            self.assertIn(f"\n{section}\n", manual)
        examples = manual.split("\nEXAMPLES\n")[1].split("\n\n")[0].splitlines()
        self.assertGreater(len(examples), 4)
        self.assertTrue(all(line.strip().startswith("nimbrel ") for line in examples), examples)

    def test_the_help_and_the_manual_give_every_status_alike(self):
        work = self.work()
        footer = work.run("--help").stdout.split("Exit status, the same for every command:\n")[1].split("\n\n")[0]
        helped = dict((int(status), meaning) for status, meaning in re.findall(r"^  (\d+)  (.+)$", footer, re.M))
        self.assertEqual(set(helped), set(OUTCOMES))
        page = work.run("--manual").stdout.split('.SH "EXIT STATUS"\n')[1].split("\n.SH ")[0]
        manual = {int(status): meaning.replace("\\-", "-")
                  for status, meaning in re.findall(r"^\.TP\n(\d+)\n(.+)$", page, re.M)}
        self.assertEqual(manual, helped)
        self.assertIn("write-protected", helped[5])

    def test_help_and_manual_name_the_stop_requests_folders_and_manual_of_their_platform(self):
        work = self.work()
        linux = ["SIGTERM, SIGHUP", "$XDG_DATA_HOME/NimbrelProgrammer"]
        windows = ["Ctrl+Break, closing the console", "%LOCALAPPDATA%\\NimbrelProgrammer"]
        rows = [
            # what was asked, what it must name, what it must not
            (["--help"], linux + ["man nimbrel has every command"], windows + ["manual\\nimbrel.txt"]),
            (["--manual"], linux + ["XDG_DATA_HOME", "nimbrel-programmer"], windows + ["LOCALAPPDATA"]),
            (["--manual", "linux"], linux + ["XDG_DATA_HOME"], windows + ["LOCALAPPDATA"]),
            (["--manual", "windows"], windows + ["LOCALAPPDATA", "CH341DLLA64.DLL", "README.txt"],
             linux + ["XDG_DATA_HOME", "SIGHUP"]),
        ]
        for args, named, unnamed in rows:
            with self.subTest(args=args):
                done = work.run(*args)
                self.expect_exit(done, 0)
                # The page as man shows it: roff's escapes undone.
                shown = re.sub(r"\\f[BIR]", "", done.stdout).replace("\\e", "\\").replace("\\-", "-")
                for text in named:
                    self.assertIn(text, shown)
                for text in unnamed:
                    self.assertNotIn(text, shown)
        self.expect_exit(work.run("--manual", "macos"), 2)



class Paths(CliTest):
    def test_files_are_named_from_the_start_folder(self):
        """The working folder is the per-user one; the files stay where the operator named them."""
        before = random_flash(26)
        work = self.work(flash=before)
        user = work.path / "home" / ".local" / "share" / "NimbrelProgrammer"
        shutil.copytree(work.path / "dll", user / "dll")
        (user / "Data" / "Github").mkdir(parents=True)
        shutil.copy(work.path / "Data/Github/common", user / "Data/Github/common")
        start = work.path / "bench"
        (start / "Data" / "Backup").mkdir(parents=True)
        (start / "fw.bin").write_bytes(patterned(3000))
        (start / "Data" / "Backup" / "saved.bin").write_bytes(bytes(before[:BACKUP_SIZE]))
        rows = [
            (["read", "out.bin"], start / "out.bin"),
            (["update", "fw.bin", "--model", "alpha_race", "--no-backup"], None),
            (["restore", "Data/Backup/saved.bin"], None),
        ]
        for args, made in rows:
            with self.subTest(args[0]):
                done = work.run(*args, cwd=start)
                self.expect_exit(done, 0)
                self.assertIn(f"working folder {user}", done.stderr)
                if made:
                    self.assertTrue(made.is_file())
                    self.assertFalse((user / made.name).exists())
        self.expect_bytes(work.flash(), bytes(before))


class Messages(CliTest):
    def test_what_is_missing_is_said_once_and_apart(self):
        rows = [
            # name, what dll/CH341DLL.DLL is, sim.conf, stdout, what stderr says once, JSON library, adapter
            ("no library", None, "", "adapter    no adapter library at ./dll/CH341DLL.DLL\n",
             "no adapter library at ./dll/CH341DLL.DLL", False, False),
            ("a library without the functions", "libz", "", None, "has no function CH341OpenDevice", False, False),
            # The library it took named first.
            ("no adapter", "sim", "adapter=0\n", "library    {dll}/CH341DLL.DLL\nadapter    not found\n", "adapter not found",
             True, False),
        ]
        libz = next(path for path in ("/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1")
                    if os.path.exists(path))
        for name, library, conf, out, said, has_library, adapter in rows:
            with self.subTest(name):
                work = self.work(conf)
                if library is None:
                    (work.path / "dll" / "CH341DLL.DLL").unlink()
                elif library == "libz":
                    shutil.copy(libz, work.path / "dll" / "CH341DLL.DLL")
                done = work.run("probe")
                self.expect_exit(done, 3)
                if out:
                    self.assertEqual(done.stdout, out.format(dll=work.path / "dll"))
                self.assertEqual(done.stderr.count(said), 1, done.stderr)
                report = json.loads(work.run("probe", "--json").stdout)
                self.assertEqual((report["library"], report["adapter"]), (has_library, adapter))

    def test_ids_in_hex_and_each_operation_by_its_name(self):
        before = random_flash(27, target_id=0x21)
        work = self.work(flash=before)
        work.write("fw.bin", patterned(3000))
        self.expect_exit(work.run("update", "fw.bin", "--keep-target"), 0)
        log = (work.path / "Data/Log/NimbrelProgrammer.log").read_text()
        self.assertIn("chip version 0x30", log)
        self.assertIn("target id 0x21", log)
        self.assertNotRegex(log, r"target id (33|21)\b")
        work.write_conf(f"weak_bit={0x100:x}\n")
        work.write("back.bin", bytes([0x00] * BACKUP_SIZE))
        self.expect_exit(work.run("restore", "back.bin"), 1)
        log = (work.path / "Data/Log/NimbrelProgrammer.log").read_text()
        self.assertIn("restore failed: restore read-back differs at 0x000100", log)

    def test_a_catalogue_without_releases_says_how_to_fetch_one(self):
        damaged = ("the stored release list ./Data/Github/releases.json is damaged (no JSON array of releases), so no "
                   "release is listed; Refresh (nimbrel releases --refresh) fetches it again")
        rows = [
            # name, the stored release list (None: none), the command, status, what it says
            ("none stored", None, ["releases"], 0, "no release is stored yet; nimbrel releases --refresh fetches"),
            ("a damaged one", "{not json", ["releases"], 4, damaged),
            ("an error answer stored", '{"message": "Not Found"}', ["releases"], 4, damaged),
            ("a list nested 100,000 deep", "[" * 100_000 + "]" * 100_000, ["releases"], 4, damaged),
            ("a damaged one to download from", "{not json", ["download", "v1", "alpha_race"], 4, damaged),
        ]
        for name, releases, args, status, said in rows:
            with self.subTest(name):
                work = self.work()
                if releases is not None:
                    (work.path / "Data/Github/releases.json").write_text(releases)
                done = work.run(*args)
                self.expect_exit(done, status)
                self.assertEqual(done.stderr.count(said), 1, done.stderr)
                if status != 0:
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(json.loads(work.run(*args, "--json", "--quiet").stdout)["reason"], damaged)


if __name__ == "__main__":
    support.main()
