// Page language and the Persian-to-English dictionary. The server puts
// window.LANG and this script at the top of every page's <head>, so it runs
// before the body exists. Pages are written in Persian; in English the
// dictionary replaces their texts, and scripts pass the pieces of the
// sentences they compose through T.
(function () {
  'use strict';

  // Exact Persian text -> English. Keys ending in ': ' are also prefixes: a
  // text that starts with one keeps its rest (a path, an error) and has only
  // the prefix replaced. Table order decides between prefixes.
  const DICT = [
    // Main window
    ['تنظیمات', 'Settings'],
    ['گوشی را وصل کن، ', 'Plug in your phone, '],
    ['همین.', "that's it."],
    ['تصویر و صدای آیفون، آیپد و اندروید، بی‌تاخیر روی کامپیوتر — فقط با کابل شارژ.', 'Your iPhone, iPad or Android screen and sound on your PC with no lag — just the charging cable.'],
    ['وصل کن و قفل را باز کن', 'Connect and unlock'],
    ['آیفون: اولین بار «Trust This Computer» را بزنید. اندروید: برنامه‌ی Corvane را روی گوشی نصب کنید.', 'iPhone: tap “Trust This Computer” the first time. Android: install the Corvane app on the phone.'],
    ['اتصال خودکار', 'Automatic connection'],
    ['پنجره‌ی تصویر خودش باز می‌شود؛ اگر کابل جدا شود، دوباره وصل می‌شود.', 'The picture window opens by itself and reconnects if the cable comes out.'],
    ['بازی کن، ضبط کن، استریم کن', 'Play, record, stream'],
    ['ضبط ویدیو، عکس از صفحه و خروجی مستقیم برای OBS.', 'Video recording, screenshots and a direct output for OBS.'],
    ['شارژ همزمان', 'Charges while mirroring'],
    ['گوشی در تمام مدت با همان کابل شارژ می‌شود.', 'The phone keeps charging over the same cable.'],
    ['اتصال به OBS', 'Connect to OBS'],
    ['پوشه‌ی ضبط‌ها', 'Recordings folder'],
    ['پوشه‌ی عکس‌ها', 'Screenshots folder'],
    ['کپی شد: ', 'Copied: '],
    [' — در OBS یک Browser Source بسازید و این آدرس را بدهید.', ' — in OBS, add a Browser Source with this address.'],
    ['دستگاه', 'Device'],
    ['مدت اتصال', 'Connected'],
    ['قطع اتصال', 'Disconnect'],
    ['متوقف', 'Stopped'],
    ['منتظر دستگاه', 'Waiting for device'],
    ['در حال اتصال', 'Connecting'],
    ['در حال پخش', 'Streaming'],
    ['اتصال دوباره', 'Reconnecting'],
    ['خطا', 'Error'],
    ['دستگاه اپل', 'Apple device'],
    ['دستگاهی وصل نیست', 'No device connected'],
    ['اتصال: کابل USB', 'Connection: USB cable'],
    [' · در حال ضبط', ' · recording'],
    ['آیفون، آیپد یا گوشی اندروید را با کابل وصل کنید و قفلش را باز کنید', 'Connect an iPhone, iPad or Android phone with a cable and unlock it'],
    ['اجرا با دسترسی root', 'Running as root'],
    ['پنجره‌ی تصویر باز است', 'Picture window is open'],
    ['نمایش تصویر', 'Show picture'],
    ['در حال اتصال…', 'Connecting…'],
    ['شروع اتصال', 'Connect'],
    ['در حال آماده‌سازی گوشی اندروید… اگر گوشی پرسید «باز کردن Corvane؟»، تأیید کنید.', 'Preparing the Android phone… If the phone asks “Open Corvane?”, confirm.'],
    ['روی گوشی، برنامه‌ی Corvane باز می‌شود: «شروع» و بعد «کل صفحه» (Entire screen) را بزنید. اگر برنامه روی گوشی نصب نیست، فایل Corvane-Android.apk را از پوشه‌ی برنامه به گوشی بفرستید و نصب کنید.', 'The Corvane app opens on the phone: tap “Start”, then “Entire screen”. If the app is not installed, copy Corvane-Android.apk from the program folder to the phone and install it.'],
    ['پوشه‌ی برنامه‌ی اندروید', 'Android app folder'],
    ['دسترسی USB آیفون روی این کامپیوتر آماده نیست، برای همین آیفون تصویر نمی‌فرستد (درایورهای خود اپل روی لینوکس لازم نیستند). «تعمیر دسترسی USB» را بزنید و وقتی سیستم رمز عبور را خواست، رمز خود را وارد کنید؛ بعد کابل را جدا و وصل کنید.', "The iPhone's USB access is not set up on this PC, so the iPhone sends no picture (Apple's own drivers are not needed on Linux). Click “Repair USB access”, enter your password when the system asks for it, then unplug and replug the cable."],
    ['برنامه‌ی دیگری (مثل DouWan) اتصال USB آیفون را در اختیار گرفته و آیفون تصویر نمی‌فرستد. «تعمیر دسترسی USB» را بزنید و وقتی سیستم رمز عبور را خواست، رمز خود را وارد کنید؛ بعد کابل را جدا و وصل کنید.', "Another program (such as DouWan) took over the iPhone's USB connection, so the iPhone sends no picture. Click “Repair USB access”, enter your password when the system asks for it, then unplug and replug the cable."],
    ['تعمیر دسترسی USB', 'Repair USB access'],
    ['وقتی سیستم رمز عبور را خواست، رمز خود را وارد کنید', 'Enter your password when the system asks for it'],
    ['گوشی اندروید به دسترسی USB نیاز دارد (فقط یک بار برای هر گوشی). «دادن دسترسی USB» را بزنید و وقتی سیستم رمز عبور را خواست، رمز خود را وارد کنید؛ کابل وصل بماند.', 'The Android phone needs USB access (once per phone). Click “Grant USB access” and enter your password when the system asks for it; keep the cable connected.'],
    ['دادن دسترسی USB', 'Grant USB access'],
    ['این برنامه‌ها روی کامپیوتر نصب هستند و حتی وقتی بسته‌اند آیفون را در اختیار می‌گیرند: ', 'These programs are installed and take over the iPhone even when closed: '],
    ['. آن‌ها را با مدیر نرم‌افزار سیستم حذف کنید، کامپیوتر را ری‌استارت کنید و بعد آیفون را وصل کنید.', ". Uninstall them with your system's software manager, restart the PC, then connect the iPhone."],
    ['این برنامه‌ها همزمان باز هستند و ممکن است آیفون را در اختیار گرفته باشند: ', 'These programs are running and may be holding the iPhone: '],
    ['. آن‌ها را کامل ببندید (اگر آیکونی کنار ساعت دارند، از آن‌جا هم خارج شوید)، بعد کابل را جدا و وصل کنید.', '. Close them completely (also quit them from their icon next to the clock, if they have one), then unplug and replug the cable.'],
    ['، ', ', '],
    ['تلاش دوباره', 'Try again'],
    ['دسترسی USB به این دستگاه هنوز داده نشده است (فقط یک بار لازم است). بعد از دادن دسترسی، کابل را جدا و دوباره وصل کنید.', 'USB access to this device has not been granted yet (needed once). Once it is granted, unplug and replug the cable.'],
    ['آیفون/آیپد در جلسه‌ی قبلی گیر کرده و جواب نمی‌دهد. دستگاه را ری‌استارت کنید (خاموش و روشن)، قفلش را باز کنید و کابل را دوباره وصل کنید.', 'The iPhone/iPad is stuck in an earlier session and does not answer. Restart the device, unlock it and reconnect the cable.'],
    ['آیفون جواب نمی‌دهد. قفل آیفون را باز کنید و روی صفحه‌ی اصلی بمانید (اگر «Trust» پرسید، Trust را بزنید). برنامه خودش دوباره تلاش می‌کند.', 'The iPhone does not answer. Unlock it and stay on the home screen (tap Trust if asked). Corvane will try again by itself.'],
    [' — دوباره تلاش می‌شود…', ' — retrying…'],
    ['ذخیره شد: ', 'Saved: '],
    ['دسترسی USB داده نشد: ', 'USB access was not granted: '],
    ['دسترسی USB پس گرفته نشد: ', 'USB access was not taken back: '],
    ['فایل نهایی ساخته نشد؛ فایل‌های خام ماندند: ', 'The final file could not be made; the raw files are kept: '],
    ['ضبط دیگر نوشته نمی‌شود (آنچه تا اینجا ضبط شده می‌ماند): ', 'The recording can no longer be written (what was recorded so far is kept): '],
    ['ضبط از دست رفت: ', 'The recording was lost: '],
    ['از گوشی تصویری نیامد؛ فقط صدا ماند: ', 'No picture came from the phone; only the sound is kept: '],
    ['چیزی ضبط نشد: از گوشی تصویری نیامد', 'Nothing was recorded: no picture came from the phone'],

    // Settings
    ['Corvane — تنظیمات', 'Corvane — Settings'],
    ['عمومی', 'General'],
    ['گوشی', 'Phone'],
    ['تصویر', 'Picture'],
    ['ضبط', 'Recording'],
    ['میان‌برها', 'Shortcuts'],
    ['پیشرفته', 'Advanced'],
    ['به‌روزرسانی', 'Updates'],
    ['بازگرداندن تنظیمات پیش‌فرض', 'Restore defaults'],
    ['انصراف', 'Cancel'],
    ['ذخیره', 'Save'],
    ['نمایش', 'Display'],
    ['زبان', 'Language'],
    ['تمام‌صفحه هنگام شروع', 'Fullscreen on start'],
    ['پنجره‌ی تصویر مستقیم تمام‌صفحه باز شود', 'Open the picture window in fullscreen'],
    ['حذف حاشیه‌ی سیاه در تمام‌صفحه', 'Remove black bars in fullscreen'],
    ['تصویر صفحه را پر کند، فقط وقتی که مقدار خیلی کمی از تصویر بریده شود؛ وگرنه کل تصویر با حاشیه‌ی باریک نمایش داده می‌شود', 'Fill the screen only when very little of the picture is cut off; otherwise show the whole picture with thin bars'],
    ['به خاطر سپردن جای پنجره‌ها', 'Remember window positions'],
    ['پنجره‌ی تصویر همیشه روی بقیه', 'Picture window always on top'],
    ['شروع', 'Start-up'],
    ['اجرا هنگام ورود به سیستم', 'Start when I log in'],
    ['برنامه کوچک‌شده باز می‌شود', 'Opens minimized'],
    ['دسترسی USB', 'USB access'],
    ['نصب برای دستگاه وصل‌شده', 'Install for the connected device'],
    ['حذف', 'Remove'],
    ['برای هر آیفون یا آیپد یک بار داده می‌شود (با رمز عبور سیستم)', 'Granted once for each iPhone or iPad (asks for the system password)'],
    ['اتصال با کابل', 'Cable connection'],
    ['با وصل شدن کابل، تصویر خودش شروع شود', 'Start the picture as soon as the cable is connected'],
    ['باز شدن خودکار پنجره‌ی تصویر', 'Open the picture window automatically'],
    ['ارسال', 'Send'],
    ['تصویر + صدا', 'Picture + sound'],
    ['فقط تصویر', 'Picture only'],
    ['«فقط تصویر» صدا را پخش و ضبط نمی‌کند', '“Picture only” neither plays nor records sound'],
    ['صدای گوشی اندروید', 'Android phone sound'],
    ['فقط کامپیوتر', 'PC only'],
    ['کامپیوتر و گوشی', 'PC and phone'],
    ['«فقط کامپیوتر»: تا وقتی آینه روشن است، صدای خود گوشی صفر می‌شود و بعد برمی‌گردد', "“PC only”: the phone's own volume is muted while mirroring and restored afterwards"],
    ['حالت بازی', 'Game mode'],
    ['کمترین تاخیر ممکن (بافر صدای کوچک‌تر)', 'Lowest possible latency (smaller audio buffer)'],
    ['نمایش اطلاعات', 'Info overlay'],
    ['نمایش FPS، Bitrate و تاخیر روی تصویر', 'Show FPS, bitrate and latency on the picture'],
    ['FPS و رزولوشن تصویری که آیفون می‌فرستد را خود آیفون تعیین می‌کند. برای فایل ضبط‌شده، از بخش «ضبط» انتخاب کنید.', 'The iPhone decides the FPS and resolution it sends. For recorded files, choose them under “Recording”.'],
    ['تغییرات همین الان روی پنجره‌ی تصویر و خروجی OBS دیده می‌شوند.', 'Changes show up right away in the picture window and the OBS output.'],
    ['رنگ', 'Color'],
    ['روشنایی', 'Brightness'],
    ['کنتراست', 'Contrast'],
    ['اشباع رنگ', 'Saturation'],
    ['جهت و اندازه', 'Orientation and size'],
    ['چرخش', 'Rotation'],
    ['جهت تصویر', 'Orientation'],
    ['خودکار', 'Auto'],
    ['عمودی', 'Portrait'],
    ['افقی', 'Landscape'],
    ['«عمودی» یا «افقی» جهت را قفل می‌کند', '“Portrait” or “Landscape” locks the orientation'],
    ['آینه (برعکس کردن افقی)', 'Mirror (flip horizontally)'],
    ['نسبت تصویر', 'Aspect'],
    ['کامل (حاشیه‌ی سیاه)', 'Fit (black bars)'],
    ['پر کردن پنجره', 'Fill window'],
    ['کشیده', 'Stretch'],
    ['برش لبه‌ها (Crop)', 'Crop edges'],
    ['بالا', 'Top'],
    ['پایین', 'Bottom'],
    ['راست', 'Right'],
    ['چپ', 'Left'],
    ['پنجره', 'Window'],
    ['مخفی کردن نوار ابزار', 'Hide the toolbar'],
    ['با بردن موس به بالای پنجره ظاهر می‌شود', 'Appears when the mouse moves to the top of the window'],
    ['بازنشانی تنظیمات تصویر', 'Reset picture settings'],
    ['فایل خروجی', 'Output file'],
    ['کیفیت', 'Quality'],
    ['اصلی', 'Original'],
    ['متوسط', 'Medium'],
    ['کم (حجم کمتر)', 'Low (smaller file)'],
    ['«اصلی» بدون افت کیفیت و سریع ذخیره می‌شود', '“Original” saves fast with no quality loss'],
    ['همان دریافتی', 'As received'],
    ['رزولوشن', 'Resolution'],
    ['فرمت', 'Format'],
    ['صدای میکروفون کامپیوتر', 'PC microphone'],
    ['صدای شما همزمان با صدای آیفون ضبط شود', "Record your voice together with the phone's sound"],
    ['با انتخاب کیفیت، FPS یا رزولوشن غیر از «اصلی»، فایل بعد از پایان ضبط دوباره ساخته می‌شود و چند ثانیه تا چند دقیقه طول می‌کشد.', 'With a quality, FPS or resolution other than “Original”, the file is re-encoded after recording, which takes a few seconds to a few minutes.'],
    ['محل ذخیره', 'Save location'],
    ['ویدیوها', 'Videos'],
    ['عکس‌ها', 'Screenshots'],
    ['باز کردن', 'Open'],
    ['در پنجره‌ی تصویر:', 'In the picture window:'],
    ['تمام‌صفحه (یا دوبار کلیک روی تصویر)', 'Fullscreen (or double-click the picture)'],
    ['عکس از صفحه', 'Screenshot'],
    ['شروع و پایان ضبط', 'Start / stop recording'],
    ['مکث و ادامه‌ی ضبط', 'Pause / resume recording'],
    ['نمایش اطلاعات اتصال', 'Show connection info'],
    ['قطع و وصل صدا', 'Mute / unmute'],
    ['خروج از تمام‌صفحه', 'Exit fullscreen'],
    ['دسترسی', 'Permissions'],
    ['همیشه با دسترسی root اجرا شود', 'Always run as root'],
    ['روی لینوکس در دسترس نیست: برنامه با حساب خود شما اجرا می‌شود و دسترسی USB یک بار با «نصب برای دستگاه وصل‌شده» داده می‌شود', 'Not available on Linux: Corvane runs as you, and USB access is granted once with “Install for the connected device”'],
    ['OBS و برنامه‌های دیگر', 'OBS and other programs'],
    ['آدرس Browser Source', 'Browser Source address'],
    ['کپی', 'Copy'],
    ['کپی شد', 'Copied'],
    ['در OBS: Sources ← Browser، این آدرس را بدهید و «Control audio via OBS» را تیک بزنید. برای وب‌کم مجازی در برنامه‌های دیگر، در OBS دکمه‌ی Start Virtual Camera را بزنید.', 'In OBS: Sources → Browser, enter this address and tick “Control audio via OBS”. For a virtual webcam in other programs, click Start Virtual Camera in OBS.'],
    ['عیب‌یابی', 'Troubleshooting'],
    ['پوشه‌ی گزارش‌ها و تنظیمات', 'Logs and settings folder'],
    ['فایل log.txt برای گزارش مشکل', 'log.txt, for reporting a problem'],
    ['ارسال خودکار گزارش خطا', 'Send error reports automatically'],
    ['در این نسخه در دسترس نیست: این نسخه گزارشی نمی‌فرستد. برای گزارش مشکل، فایل log.txt را از «پوشه‌ی گزارش‌ها و تنظیمات» بفرستید', 'Not available in this build: it sends no reports. To report a problem, send log.txt from the “Logs and settings folder”'],
    ['وقتی اتصال با خطا تمام شود، گزارش فنی برنامه (بدون تصویر و صدا) برای پشتیبانی فرستاده می‌شود', "When a connection fails, the app's technical log (no picture or sound) is sent to support"],
    ['ارسال گزارش مشکل', 'Report a problem'],
    ['ارسال گزارش', 'Send report'],
    ['اگر مشکلی دارید، گزارش را همین حالا برای پشتیبانی بفرستید', 'Having trouble? Send a report to support now'],
    ['نسخه', 'Version'],
    ['آینه‌ی تصویر و صدای آیفون و آیپد با کابل USB', 'Phone screen and sound mirroring over USB'],
    ['بررسی به‌روزرسانی (به‌زودی)', 'Check for updates (soon)'],
    ['تنظیمات پیش‌فرض برگشت', 'Defaults restored'],
    ['وقتی سیستم رمز عبور را خواست، رمز خود را وارد کنید؛ بعد کابل را جدا و وصل کنید', 'Enter your password when the system asks for it, then unplug and replug the cable'],
    ['گزارش برای پشتیبانی فرستاده شد. ممنون!', 'The report was sent to support. Thank you!'],
    ['این نسخه گزارش خطا نمی‌فرستد؛ برای گزارش مشکل، فایل گزارش برنامه را خودتان بفرستید: ', 'This build sends no error reports; to report a problem, send its log file yourself: '],

    // Picture window
    ['این مرورگر WebCodecs ندارد (Chromium یا Chrome جدید لازم است)', 'This browser has no WebCodecs (a recent Chromium or Chrome is needed)'],
    ['برای پخش صدا کلیک کنید', 'Click to play sound'],
    ['دسترسی به میکروفون داده نشد: ', 'Microphone access was denied: '],
    ['پایان ضبط (R)', 'Stop recording (R)'],
    ['ضبط (R)', 'Record (R)'],
    ['مکث / ادامه‌ی ضبط (P)', 'Pause / resume recording (P)'],
    ['عکس از صفحه (S)', 'Screenshot (S)'],
    ['صدا (M)', 'Sound (M)'],
    ['بلندی صدا', 'Volume'],
    ['حالت بازی (G)', 'Game mode (G)'],
    ['چرخش ۹۰ درجه', 'Rotate 90°'],
    ['لینک OBS', 'OBS link'],
    ['تمام‌صفحه (F)', 'Fullscreen (F)'],
    ['دادن دسترسی USB (فقط یک بار)', 'Grant USB access (once)'],
    ['متوقف شد', 'Stopped'],
    ['منتظر اتصال دستگاه…', 'Waiting for a device…'],
    ['آیفون/آیپد را با کابل وصل کنید و قفلش را باز کنید. اتصال خودکار انجام می‌شود.', 'Connect the phone with a cable and unlock it. It connects automatically.'],
    ['آیفون/آیپد را با کابل وصل کنید و قفلش را باز کنید.', 'Connect the phone with a cable and unlock it.'],
    ['قفل دستگاه را باز نگه دارید.', 'Keep the device unlocked.'],
    ['در انتظار اولین تصویر…', 'Waiting for the first frame…'],
    ['اتصال دوباره…', 'Reconnecting…'],
    ['اتصال قطع شد — در حال اتصال دوباره…', 'Disconnected — reconnecting…'],
    ['اگر کابل جدا شده، دوباره وصلش کنید.', 'If the cable came out, plug it back in.'],
    ['اتصال برقرار نشد', 'Could not connect'],
    ['دسترسی USB به این دستگاه هنوز داده نشده است. دکمه‌ی زیر را بزنید، بعد کابل را جدا و وصل کنید.', 'USB access to this device has not been granted yet. Click the button below, then unplug and replug the cable.'],
    ['آیفون جواب نمی‌دهد. قفل آیفون را باز کنید و روی صفحه‌ی اصلی بمانید؛ دوباره تلاش می‌شود…', 'The iPhone does not answer. Unlock it and stay on the home screen; retrying…'],
    ['هنوز تصویری نیست', 'No picture yet'],
    ['عکس ذخیره شد: ', 'Screenshot saved: '],
    ['در حال ساختن فایل…', 'Saving the file…'],
    ['ضبط شروع شد', 'Recording started'],
    ['حالت بازی روشن شد: کمترین تاخیر', 'Game mode on: lowest latency'],
    ['حالت بازی خاموش شد', 'Game mode off'],
    [' — در OBS یک Browser Source بسازید، این آدرس را بدهید و «Control audio via OBS» را تیک بزنید.', ' — in OBS, add a Browser Source with this address and tick “Control audio via OBS”.'],
  ];

  const lang = window.LANG === 'en' ? 'en' : 'fa';
  const EN = lang === 'en';
  const table = new Map(DICT);
  const trimmed = new Map(DICT.map(([fa, en]) => [fa.trim(), en.trim()]));
  const prefixes = DICT.filter(([fa]) => fa.endsWith(': ')).map(([fa, en]) => [fa.trim(), en.trim()]);
  const arabic = /[\u0600-\u06FF]/;

  function T(text) {
    return EN && table.has(text) ? table.get(text) : text;
  }

  // The English form of a text found in the page: a whole key keeps the
  // blanks around it; a text that opens with a prefix keeps its rest.
  function translateText(text) {
    const t = text.trim();
    if (!t || !arabic.test(t)) return text;
    if (trimmed.has(t)) {
      const lead = text.slice(0, text.indexOf(t));
      return lead + trimmed.get(t) + text.slice(lead.length + t.length);
    }
    for (const [fa, en] of prefixes) {
      if (t.startsWith(fa)) {
        const at = text.indexOf(fa);
        return text.slice(0, at) + en + text.slice(at + fa.length);
      }
    }
    return text;
  }
  T.text = (text) => (EN ? translateText(text) : text);

  // Outside text (a path, an error of the system, pkexec's reason, figures)
  // reads left to right. In a right-to-left line the bidirectional algorithm
  // would carry its edge characters (a path's leading "/") to the other end
  // and set "MB" before "5.1"; an isolate keeps it whole and in its own order
  // (the class "ltr" of common.css).
  function ltr(text) {
    const b = document.createElement('span');
    b.className = 'ltr';
    b.textContent = text;
    return b;
  }
  T.ltr = ltr;

  // The program's texts hold outside text after a prefix of the table and
  // before a table text made to follow it (" — retrying…"), in the page's
  // language. A text with neither is the program's own when its first letter
  // is Persian, else an error passed on from outside, whole.
  const own = DICT.map(([fa, en]) => (EN ? en : fa));
  const heads = own.filter((t) => t.endsWith(': '));
  const tails = own.filter((t) => /^[ .]/.test(t));
  const firstLetter = /\p{L}/u;

  function parts(text) {
    if (!text) return [];
    const head = heads.find((h) => text.startsWith(h)) || '';
    let rest = text.slice(head.length);
    const tail = tails.find((t) => rest.length > t.length && rest.endsWith(t)) || '';
    rest = rest.slice(0, rest.length - tail.length);
    if (!head && !tail) {
      const letter = firstLetter.exec(text);
      return letter && arabic.test(letter[0]) ? [text] : [ltr(text)];
    }
    return [head, rest && ltr(rest), tail].filter((p) => p !== '');
  }

  // Shows a text of the program in el, in the page's language, with the
  // outside text it holds left to right.
  T.show = (el, text) => el.replaceChildren(...parts(T.text(String(text))));

  window.EN = EN;
  window.T = T;
  if (!EN) return;

  const ATTRS = ['title', 'placeholder', 'aria-label'];

  // Outside data (device names, paths, error texts) sits in elements marked
  // translate="no"; it is never rewritten.
  function untouchable(el) {
    return !el || el.closest('[translate="no"], script, style') !== null;
  }

  function translateAttrs(el) {
    for (const a of ATTRS) {
      const v = el.getAttribute(a);
      if (v === null) continue;
      const n = translateText(v);
      if (n !== v) el.setAttribute(a, n);
    }
  }

  function translateTextNode(node) {
    const v = node.nodeValue;
    const n = translateText(v);
    if (n !== v) node.nodeValue = n;   // unchanged texts are not written back, so the observer settles
  }

  function walk(node) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (!untouchable(node.parentElement)) translateTextNode(node);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_NODE) return;
    if (node.nodeType === Node.ELEMENT_NODE) {
      if (untouchable(node)) return;
      if (node.tagName === 'OPTION' && node.value === 'high' && node.textContent.trim() === 'بالا') {
        node.textContent = 'High';
        return;
      }
      translateAttrs(node);
    }
    for (const child of Array.from(node.childNodes)) walk(child);
  }

  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'childList') r.addedNodes.forEach(walk);
      else if (r.type === 'characterData') walk(r.target);
      else if (r.type === 'attributes' && !untouchable(r.target)) translateAttrs(r.target);
    }
  }).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRS,
  });

  function translateAll() {
    walk(document);
    const title = translateText(document.title);
    if (title !== document.title) document.title = title;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', translateAll);
  else translateAll();
})();
