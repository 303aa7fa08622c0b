// The languages the import dialog offers: the speech model's language table in its order, each with
// its code, native name and English name.
export interface Language {
  code: string;
  native: string;
  english: string;
}

export const AUTO_DETECT = "";
export const MIXED = "__mixed__";

const TABLE: [string, string, string][] = [
  ["en", "English", "English"],
  ["zh", "中文", "Chinese"],
  ["de", "Deutsch", "German"],
  ["es", "Español", "Spanish"],
  ["ru", "Русский", "Russian"],
  ["ko", "한국어", "Korean"],
  ["fr", "Français", "French"],
  ["ja", "日本語", "Japanese"],
  ["pt", "Português", "Portuguese"],
  ["tr", "Türkçe", "Turkish"],
  ["pl", "Polski", "Polish"],
  ["ca", "Català", "Catalan"],
  ["nl", "Nederlands", "Dutch"],
  ["ar", "العربية", "Arabic"],
  ["sv", "Svenska", "Swedish"],
  ["it", "Italiano", "Italian"],
  ["id", "Bahasa Indonesia", "Indonesian"],
  ["hi", "हिन्दी", "Hindi"],
  ["fi", "Suomi", "Finnish"],
  ["vi", "Tiếng Việt", "Vietnamese"],
  ["he", "עברית", "Hebrew"],
  ["uk", "Українська", "Ukrainian"],
  ["el", "Ελληνικά", "Greek"],
  ["ms", "Bahasa Melayu", "Malay"],
  ["cs", "Čeština", "Czech"],
  ["ro", "Română", "Romanian"],
  ["da", "Dansk", "Danish"],
  ["hu", "Magyar", "Hungarian"],
  ["ta", "தமிழ்", "Tamil"],
  ["no", "Norsk", "Norwegian"],
  ["th", "ไทย", "Thai"],
  ["ur", "اردو", "Urdu"],
  ["hr", "Hrvatski", "Croatian"],
  ["bg", "Български", "Bulgarian"],
  ["lt", "Lietuvių", "Lithuanian"],
  ["la", "Latina", "Latin"],
  ["mi", "Māori", "Maori"],
  ["ml", "മലയാളം", "Malayalam"],
  ["cy", "Cymraeg", "Welsh"],
  ["sk", "Slovenčina", "Slovak"],
  ["te", "తెలుగు", "Telugu"],
  ["fa", "فارسی", "Persian"],
  ["lv", "Latviešu", "Latvian"],
  ["bn", "বাংলা", "Bengali"],
  ["sr", "Српски", "Serbian"],
  ["az", "Azərbaycanca", "Azerbaijani"],
  ["sl", "Slovenščina", "Slovenian"],
  ["kn", "ಕನ್ನಡ", "Kannada"],
  ["et", "Eesti", "Estonian"],
  ["mk", "Македонски", "Macedonian"],
  ["br", "Brezhoneg", "Breton"],
  ["eu", "Euskara", "Basque"],
  ["is", "Íslenska", "Icelandic"],
  ["hy", "Հայերեն", "Armenian"],
  ["ne", "नेपाली", "Nepali"],
  ["mn", "Монгол", "Mongolian"],
  ["bs", "Bosanski", "Bosnian"],
  ["kk", "Қазақ", "Kazakh"],
  ["sq", "Shqip", "Albanian"],
  ["sw", "Kiswahili", "Swahili"],
  ["gl", "Galego", "Galician"],
  ["mr", "मराठी", "Marathi"],
  ["pa", "ਪੰਜਾਬੀ", "Punjabi"],
  ["si", "සිංහල", "Sinhala"],
  ["km", "ខ្មែរ", "Khmer"],
  ["sn", "ChiShona", "Shona"],
  ["yo", "Yorùbá", "Yoruba"],
  ["so", "Soomaali", "Somali"],
  ["af", "Afrikaans", "Afrikaans"],
  ["oc", "Occitan", "Occitan"],
  ["ka", "ქართული", "Georgian"],
  ["be", "Беларуская", "Belarusian"],
  ["tg", "Тоҷикӣ", "Tajik"],
  ["sd", "سنڌي", "Sindhi"],
  ["gu", "ગુજરાતી", "Gujarati"],
  ["am", "አማርኛ", "Amharic"],
  ["yi", "ייִדיש", "Yiddish"],
  ["lo", "ລາວ", "Lao"],
  ["uz", "Oʻzbek", "Uzbek"],
  ["fo", "Føroyskt", "Faroese"],
  ["ht", "Kreyòl ayisyen", "Haitian Creole"],
  ["ps", "پښتو", "Pashto"],
  ["tk", "Türkmençe", "Turkmen"],
  ["nn", "Nynorsk", "Nynorsk"],
  ["mt", "Malti", "Maltese"],
  ["sa", "संस्कृतम्", "Sanskrit"],
  ["lb", "Lëtzebuergesch", "Luxembourgish"],
  ["my", "မြန်မာ", "Myanmar"],
  ["bo", "བོད་ཡིག", "Tibetan"],
  ["tl", "Tagalog", "Tagalog"],
  ["mg", "Malagasy", "Malagasy"],
  ["as", "অসমীয়া", "Assamese"],
  ["tt", "Татар", "Tatar"],
  ["haw", "ʻŌlelo Hawaiʻi", "Hawaiian"],
  ["ln", "Lingála", "Lingala"],
  ["ha", "Hausa", "Hausa"],
  ["ba", "Башҡорт", "Bashkir"],
  ["jw", "Basa Jawa", "Javanese"],
  ["su", "Basa Sunda", "Sundanese"],
  ["yue", "粵語", "Cantonese"],
];

export const LANGUAGES: Language[] = TABLE.map(([code, native, english]) => ({ code, native, english }));

// "Auto-detect" and "Mixed / multilingual" come first.
export const LANGUAGE_CHOICES: Language[] = [
  { code: AUTO_DETECT, native: "Auto-detect", english: "Auto-detect" },
  { code: MIXED, native: "Mixed / multilingual", english: "Mixed / multilingual" },
  ...LANGUAGES,
];

export function displayName(l: Language): string {
  return l.native === l.english ? l.native : `${l.native} (${l.english})`;
}

export const languageByCode = (code: string) => LANGUAGE_CHOICES.find((l) => l.code === code);

export function matchesSearch(l: Language, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return [l.code, l.native, l.english].some((s) => s.toLowerCase().includes(q));
}
