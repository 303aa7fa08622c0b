import "@fontsource-variable/geist/wght.css";
import "@fontsource-variable/montserrat/wght.css";
import "@fontsource-variable/jetbrains-mono/wght.css";
import "./theme/theme.css";

import { boot } from "./shell/boot";

boot();
